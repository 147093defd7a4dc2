# Bundles app/resources (the Material Symbols the screens use) into the app core as a GResource.
set(KIVARO_RESOURCE_XML ${CMAKE_CURRENT_SOURCE_DIR}/resources/kivaro.gresource.xml)
set(KIVARO_RESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/kivaro_resources.c)
file(GLOB KIVARO_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resources/icons/*.svg)
add_custom_command(
  OUTPUT ${KIVARO_RESOURCE_C}
  COMMAND glib-compile-resources --target=${KIVARO_RESOURCE_C} --generate-source
          --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/resources ${KIVARO_RESOURCE_XML}
  DEPENDS ${KIVARO_RESOURCE_XML} ${KIVARO_RESOURCE_FILES}
  COMMENT "Bundling app resources")
target_sources(kivaro_core PRIVATE ${KIVARO_RESOURCE_C})

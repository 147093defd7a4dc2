// Linked with every object of the logic library, so its dependencies show in this program's
// dynamic section: tests/layering/check_layering.cmake reads them.
int main() {
  return 0;
}

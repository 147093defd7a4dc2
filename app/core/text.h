#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kivaro {

// Without leading and trailing ASCII white space.
std::string trim(std::string_view s);

// The textual description of a failure, as shown with an error stage or screen.
std::string describeFailure(std::exception_ptr e);

}  // namespace kivaro

// The names of the process's threads as a debugger sees them
// (/proc/self/task/*/comm), for the stages' thread-name tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kest::PipelineTesting {

std::vector<std::string> ThreadNames();
size_t CountThreadsNamed(const std::string& name);

}  // namespace Kest::PipelineTesting

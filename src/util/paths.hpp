#pragma once
// The program's directory: where the store and the log live.

#include <string>
#include <string_view>

namespace velmora::util {

// Records the invocation path (argv[0]) and the working directory at start.
void SetInvocationPath(std::string_view argv0);
// Directory part of the invocation path made absolute; the working directory when it has none.
std::string ProgramDirectory();
// ProgramDirectory() + "/" + name, joined as text (a "./x" keeps its dot segment).
std::string InProgramDirectory(std::string_view name);

}  // namespace velmora::util

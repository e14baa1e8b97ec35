// What the running process knows about itself: its current directory and
// its command line. The script language's GetDir and ParamStr read them.
#pragma once

#include <string>
#include <vector>

namespace qlb::platform {

// The current directory as an engine path (ANSI, "\" separators, no
// trailing "\"); empty, with LastError set, when it cannot be read.
std::string CurrentDirectory();

// The command line: element 0 the program's own file (as ExecutablePath),
// then each argument as given, in ANSI. Only element 0 when the command line
// cannot be read.
std::vector<std::string> ProgramArguments();

// Makes the folder the process's current directory; false, with LastError
// set (2 not found, 3 no path, 5 access denied), when it cannot.
bool SetCurrentDirectory(const std::string& name);

// Has `prepare` called before every fork of the process and `parent` after
// it in the parent, `child` in the new process (which runs only the thread
// that forked). For state that a background thread keeps.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace qlb::platform

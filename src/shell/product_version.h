// The program's version text ("0.1.33"): one array in the program's read-only data. It is
// defined in a file compiled on its own, so no reader sees its bytes at compile time and each
// copies them at run time; the compiler can never turn the text into immediate stores. A build
// of another version differs in these bytes alone (the update tests make a newer program by
// replacing them in a copy of this one).
#pragma once

namespace zorvex::shell {

extern const char kProductVersion[];

}  // namespace zorvex::shell

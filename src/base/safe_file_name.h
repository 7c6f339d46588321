// The rule that turns a name taken from outside (a host's function name, a checkpoint name) into
// one file name inside the folder it is written to, shared by every writer of dump and
// checkpoint files.
#pragma once

#include <string>

namespace nyra {

// `name` with every "/" and NUL replaced by "_", and a leading ".." replaced by "__", so that
// the result never leaves the folder it is joined to.
std::string SafeFileName(std::string name);

}  // namespace nyra

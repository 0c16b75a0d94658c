// What the service sets on its own process at start, before it creates any
// file or thread: files it creates are private to its user whatever the
// caller's umask, and it may hold as many descriptors as the administrator
// allows (a service with many connections and catalogue files must not stop
// at a shell's default of 1024). Called from the main thread at start.
#pragma once
#include <cstdint>

namespace plat {

// umask 077: new files 0600 at most, new directories 0700 at most.
void set_private_umask();

// Raises the soft limit of open files to the hard limit (to the kernel's
// per-process ceiling when the hard limit is unlimited). Returns 0 with the
// soft limit now in effect in *limit, or a Windows code (the limit unchanged).
int raise_open_file_limit(uint64_t* limit);

}  // namespace plat

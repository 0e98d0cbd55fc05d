// Board build: the real system calls.
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/system_port.h"

namespace platform {

// On the board every program may be started.
bool programAllowed(const std::string&) { return true; }

// Filesystems are synced first so that data already written reaches storage before the restart.
void requestReboot() {
    ::sync();
    ::reboot(RB_AUTOBOOT);
}

void syncFilesystems() { ::sync(); }

// init_module takes the module image, not a path, so the whole file is read into memory; a file
// that cannot be opened gives -1 with errno ENOENT, as a failed system call does.
int loadKernelModule(const std::string& modulePath, const std::string& params) {
    std::ifstream in(modulePath, std::ios::binary);
    if (!in) {
        errno = ENOENT;
        return -1;
    }
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return static_cast<int>(::syscall(SYS_init_module, image.data(), image.size(), params.c_str()));
}

int unloadKernelModule(const std::string& name) {
    // With O_NONBLOCK, the kernel refuses to remove a module that is still in use instead of
    // waiting for it.
    return static_cast<int>(::syscall(SYS_delete_module, name.c_str(), O_NONBLOCK));
}

}  // namespace platform

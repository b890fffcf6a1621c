// SPDX-License-Identifier: MIT
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void open_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // Without /dev/null the stream stays closed: the library's socket
        // keeps off it all the same.
        if (null_fd < 0 || null_fd == fd) continue;
        dup2(null_fd, fd);
        close(null_fd);
    }
}

// Standard input, output and error for a program that may be started with
// some of them closed (`cmd >&-`, a careless service manager). The numbers
// would go to the first files the program opens, a device link or a signal
// pipe, and its messages would be written there.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zenta::lang {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// none of them is handed out again. Returns which were closed: bit N for
// descriptor N. Call it first thing, before anything is opened.
inline unsigned reserveStandardDescriptors()
{
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        closed |= 1u << fd;
        // The lowest free number is this one, since those below are open.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
    return closed;
}

}  // namespace zenta::lang

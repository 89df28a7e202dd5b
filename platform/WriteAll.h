// Writing a whole buffer to a pipe or file descriptor, for the child
// processes that answer their parent through one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace platform {

// Writes all of `data`, going on after an interrupted or partial write;
// false when the descriptor takes no more (the reader is gone).
inline bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

} // namespace platform

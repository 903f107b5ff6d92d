#include "platform/sys/UUID.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

namespace Platform {

// Every identifier's bytes come from the kernel: the process keeps no generator whose state a
// forked child would share and repeat.
UUID UUID::make() {
    UUID id;
    for (std::size_t got = 0; got < id.bytes.size();) {
        const ssize_t read = ::getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
        if (read > 0) {
            got += static_cast<std::size_t>(read);
        } else if (errno != EINTR) {
            // A kernel without the call: the standard library's device reads the kernel's too.
            std::random_device device;
            for (; got < id.bytes.size(); ++got)
                id.bytes[got] = static_cast<std::uint8_t>(device());
        }
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace Platform

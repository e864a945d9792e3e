// An image file as --image gets it: checked for what it is before a byte is
// read, read in pieces up to a bound, then loaded by its format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "elf.h"

namespace kemu {

namespace {

std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// What a file that is no regular file is.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

std::string too_large(uint64_t n) {
    return std::to_string(n) + " bytes, more than the " + std::to_string(MAX_IMAGE_FILE >> 20) +
           " MiB (" + std::to_string(MAX_IMAGE_FILE) + " bytes) an image file may have";
}

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = strlen(tail);
    if (s.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = s[s.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != tail[i]) {
            return false;
        }
    }
    return true;
}

uint32_t word(const ElfImage &img, uint32_t off) {
    return static_cast<uint32_t>(img.flash[off] | (img.flash[off + 1] << 8) | (img.flash[off + 2] << 16)) |
           (static_cast<uint32_t>(img.flash[off + 3]) << 24);
}

} // namespace

bool check_vector_table(const ElfImage &img, const MemoryMap &m, std::string &err) {
    const uint32_t sp = word(img, 0), reset = word(img, 4);
    if (sp <= m.sram_base || sp - m.sram_base > m.sram_size) {
        err = "no vector table this chip starts from: the first word, " + hex32(sp) +
              ", is no stack top in SRAM (above " + hex32(m.sram_base) + ", at most " +
              hex32(m.sram_base + m.sram_size) + ")";
        return false;
    }
    const uint32_t pc = reset & ~1u;
    const bool in_flash = pc >= m.flash_base && pc - m.flash_base < m.flash_size;
    const bool in_alias = pc < m.flash_size;
    if ((reset & 1u) == 0 || !(in_flash || in_alias)) {
        err = "no vector table this chip starts from: the reset vector, " + hex32(reset) +
              ", is no Thumb address in flash";
        return false;
    }
    return true;
}

bool load_bin(const std::vector<uint8_t> &bytes, const MemoryMap &m, ElfImage &out, std::string &err) {
    if (bytes.size() > m.flash_size) {
        err = "a raw image of " + std::to_string(bytes.size()) + " bytes, more than the flash's " +
              std::to_string(m.flash_size);
        return false;
    }
    if (bytes.size() < 8) {
        err = "a raw image of " + std::to_string(bytes.size()) + " bytes: too short for a vector table";
        return false;
    }
    ElfImage img;
    img.flash.assign(m.flash_size, 0xFF);
    std::copy(bytes.begin(), bytes.end(), img.flash.begin());
    if (!check_vector_table(img, m, err)) {
        return false;
    }
    out = std::move(img);
    return true;
}

bool read_image_file(const std::string &path, std::vector<uint8_t> &bytes, std::string &err) {
    // What the name is, before it is opened: opening a device or a FIFO
    // can block or have effects of its own.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = std::string(kind_of(st.st_mode)) + ", not an image file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_IMAGE_FILE) {
        err = too_large(static_cast<uint64_t>(st.st_size));
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    // The file opened may not be the one looked at (renamed in between).
    if (fstat(fd, &st) != 0) {
        err = std::string("cannot read: ") + strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = std::string(kind_of(st.st_mode)) + ", not an image file";
        close(fd);
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st.st_size));
    // In pieces, one byte past the bound at most: a file that grows while
    // it is read stops there.
    constexpr size_t PIECE = 1 << 20;
    for (;;) {
        const size_t room = static_cast<size_t>(MAX_IMAGE_FILE + 1 - bytes.size());
        const size_t want = room < PIECE ? room : PIECE;
        const size_t had = bytes.size();
        bytes.resize(had + want);
        const ssize_t got = read(fd, bytes.data() + had, want);
        if (got < 0 && errno == EINTR) {
            bytes.resize(had);
            continue;
        }
        if (got < 0) {
            err = std::string("cannot read: ") + strerror(errno);
            close(fd);
            return false;
        }
        bytes.resize(had + static_cast<size_t>(got));
        if (got == 0) {
            break;
        }
        if (bytes.size() > MAX_IMAGE_FILE) {
            close(fd);
            err = too_large(bytes.size()) + " (it grew while it was read)";
            return false;
        }
    }
    close(fd);
    return true;
}

bool load_image_file(const std::string &path, const MemoryMap &m, ElfImage &out, std::string &err) {
    std::vector<uint8_t> bytes;
    if (!read_image_file(path, bytes, err)) {
        return false;
    }
    if (bytes.empty()) {
        err = "an empty file";
        return false;
    }
    if (bytes.size() >= 4 && memcmp(bytes.data(), "\x7F" "ELF", 4) == 0) {
        return load_elf(bytes, m, out, err);
    }
    if (ends_with(path, ".bin")) {
        return load_bin(bytes, m, out, err);
    }
    if (ends_with(path, ".hex") || ends_with(path, ".ihex") || bytes[0] == ':') {
        return load_ihex(bytes, m, out, err);
    }
    err = "neither an ELF file nor Intel HEX (a raw image is taken from a name ending in .bin)";
    return false;
}

} // namespace kemu

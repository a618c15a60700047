#pragma once
// Bodies compiled into the executable (the embedded web client): where they live and how
// large ones leave. On Linux they go out with sendfile() from the executable file itself;
// on Windows they are plain socket writes from memory (program_file_posix.cpp,
// program_file_win.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace http::program_file {

// Whether `bytes` lie in a read-only part of the executable's image, which stays mapped
// and unchanged for the life of the process.
bool isStaticMemory(std::string_view bytes);

// Offset of `bytes` in the executable file when they can be sent from it; -1 when they
// must be written from memory.
int64_t fileOffset(std::string_view bytes);

enum class Step { done, wait, failed };

// On a non-blocking socket: writes head[sent...] then `left` bytes of the executable
// file from `offset`, advancing the counters; `wait` when the socket is full.
// Only called for bodies that fileOffset placed in the file.
Step sendHead(std::uintptr_t socket, std::string_view head, size_t& sent);
Step sendFromFile(std::uintptr_t socket, int64_t& offset, size_t& left);

// Runs an io context on the calling thread (with whatever signal set-up sending from the
// file needs).
void runIo(boost::asio::io_context& ioc);

}  // namespace http::program_file

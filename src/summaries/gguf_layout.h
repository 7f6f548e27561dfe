// Whether a GGUF model file is whole: its header and tensor table say where
// every tensor's bytes lie, and a whole file reaches the end of the last of
// them. A download cut short, a disk that filled up during one, or a copy
// that stopped early all leave a file that begins like a model and that
// llama-server then never finishes loading; the table tells them apart from
// a whole model without reading the tensors themselves.
//
// The header is read as untrusted input: every count, length and offset is
// checked against the file's size and against overflow before it is used,
// arrays may nest only a few levels, and at most kGgufHeaderLimit bytes are
// read, so a hostile or damaged file costs no more than a whole one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/opened_file.h"

namespace qz {

// The header and tensor table read at most this far into a file. The summary
// model's table ends after a few megabytes (most of it the tokenizer's
// vocabulary); a header that claims more is taken for a damaged one.
inline constexpr std::uint64_t kGgufHeaderLimit = 64ull << 20;
// Nested arrays inside metadata values: deeper ones are taken for damage.
inline constexpr int kGgufMaxArrayDepth = 4;

enum class GgufVerdict {
    Whole,       // the file reaches the end of every tensor's data
    NotGguf,     // it does not begin with the GGUF magic
    Incomplete,  // it ends inside its header, or before a tensor's data ends
    Damaged,     // its header breaks the format (the reason says how)
    Unreadable,  // it could not be opened or read; nothing is known of it
};

struct GgufCheck {
    GgufVerdict verdict = GgufVerdict::Unreadable;
    // Why it is not whole, for a person ("the file has 8388608 bytes, its
    // tensor data ends at byte 25706624"); empty when whole.
    std::string reason;
    // The size a whole file needs: the end of its furthest tensor's data.
    // Known (and meaningful) only once the tensor table has been read.
    std::uint64_t required_size = 0;
};

// Reads the header and tensor table of the open regular file `file` and
// compares the end of the tensor data with its size as opened. Reads only the
// header, never the tensors. Never throws.
GgufCheck check_gguf_file(const OpenedFile& file);

// The same for the file at `path`, opened once without waiting (a pipe or a
// device there is Unreadable at once, as is a folder, nothing, or with
// LinkRule::Refuse a link).
GgufCheck check_gguf_file(const std::filesystem::path& path, LinkRule links = LinkRule::Follow);

}  // namespace qz

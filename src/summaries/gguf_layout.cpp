#include "summaries/gguf_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace qz {
namespace {

constexpr std::string_view kMagic = "GGUF";
constexpr std::uint64_t kDefaultAlignment = 32;
constexpr std::string_view kAlignmentKey = "general.alignment";
// Limits the format sets on names.
constexpr std::uint64_t kMaxKeyBytes = 65535;
constexpr std::uint64_t kMaxTensorNameBytes = 64;
constexpr std::uint32_t kMaxDimensions = 4;
constexpr std::uint64_t kMaxElements = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Metadata value types.
enum : std::uint32_t {
    kUint8 = 0, kInt8, kUint16, kInt16, kUint32, kInt32, kFloat32, kBool, kString, kArray, kUint64, kInt64, kFloat64,
};

// Bytes of a fixed-size metadata value; 0 for strings, arrays and unknown types.
std::uint64_t scalar_size(std::uint32_t type) {
    switch (type) {
        case kUint8: case kInt8: case kBool: return 1;
        case kUint16: case kInt16: return 2;
        case kUint32: case kInt32: case kFloat32: return 4;
        case kUint64: case kInt64: case kFloat64: return 8;
        default: return 0;
    }
}

// Elements per block and bytes per block of each tensor type the bundled
// llama-server can load; a type it cannot load has no entry.
struct TensorType {
    std::uint32_t block = 0;
    std::uint32_t bytes = 0;
};
constexpr std::array<TensorType, 43> kTensorTypes = {{
    {1, 4},      // 0 F32
    {1, 2},      // 1 F16
    {32, 18},    // 2 Q4_0
    {32, 20},    // 3 Q4_1
    {0, 0},      // 4 (removed)
    {0, 0},      // 5 (removed)
    {32, 22},    // 6 Q5_0
    {32, 24},    // 7 Q5_1
    {32, 34},    // 8 Q8_0
    {32, 40},    // 9 Q8_1
    {256, 84},   // 10 Q2_K
    {256, 110},  // 11 Q3_K
    {256, 144},  // 12 Q4_K
    {256, 176},  // 13 Q5_K
    {256, 210},  // 14 Q6_K
    {256, 292},  // 15 Q8_K
    {256, 66},   // 16 IQ2_XXS
    {256, 74},   // 17 IQ2_XS
    {256, 98},   // 18 IQ3_XXS
    {256, 50},   // 19 IQ1_S
    {32, 18},    // 20 IQ4_NL
    {256, 110},  // 21 IQ3_S
    {256, 82},   // 22 IQ2_S
    {256, 136},  // 23 IQ4_XS
    {1, 1},      // 24 I8
    {1, 2},      // 25 I16
    {1, 4},      // 26 I32
    {1, 8},      // 27 I64
    {1, 8},      // 28 F64
    {256, 56},   // 29 IQ1_M
    {1, 2},      // 30 BF16
    {0, 0},      // 31 (removed)
    {0, 0},      // 32 (removed)
    {0, 0},      // 33 (removed)
    {256, 54},   // 34 TQ1_0
    {256, 66},   // 35 TQ2_0
    {0, 0},      // 36 (removed)
    {0, 0},      // 37 (removed)
    {0, 0},      // 38 (removed)
    {32, 17},    // 39 MXFP4
    {64, 36},    // 40 NVFP4
    {128, 18},   // 41 Q1_0
    {64, 18},    // 42 Q2_0
}};

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
    return a + b;
}

// Why the reading stopped before the header ended.
struct Stop {
    GgufVerdict verdict;
    std::string reason;
};

// Reads the header front to back through one buffer, never past the file's
// end nor past kGgufHeaderLimit. Every read and skip says first how far it
// goes, so a hostile length is refused before any byte of it is fetched.
class HeaderReader {
public:
    explicit HeaderReader(const OpenedFile& file) : file_(file), file_size_(file.size()), buffer_(64 * 1024) {}

    std::uint64_t offset() const { return offset_; }
    const std::optional<Stop>& stop() const { return stop_; }

    bool bytes(void* out, std::size_t count) {
        if (!allow(count)) return false;
        auto* target = static_cast<char*>(out);
        while (count > 0) {
            if (begin_ == end_ && !fill()) return false;
            const std::size_t take = std::min(count, end_ - begin_);
            std::memcpy(target, buffer_.data() + begin_, take);
            begin_ += take;
            target += take;
            count -= take;
            offset_ += take;
        }
        return true;
    }

    bool skip(std::uint64_t count) {
        if (!allow(count)) return false;
        const std::uint64_t buffered = end_ - begin_;
        if (count <= buffered) {
            begin_ += static_cast<std::size_t>(count);
        } else {
            next_read_ = offset_ + count;
            begin_ = end_ = 0;
        }
        offset_ += count;
        return true;
    }

    template <class T>
    bool number(T& value) {
        unsigned char raw[sizeof(T)];
        if (!bytes(raw, sizeof raw)) return false;
        std::uint64_t v = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | raw[i];  // little-endian
        value = static_cast<T>(v);
        return true;
    }

    // A length-prefixed string, kept only when `keep` is given; longer than
    // `max_bytes` is damage.
    bool string(std::uint64_t max_bytes, std::string_view what, std::string* keep = nullptr) {
        std::uint64_t length = 0;
        if (!number(length)) return false;
        if (length > max_bytes)
            return damaged(std::string(what) + " is " + std::to_string(length) + " bytes long, more than " +
                           std::to_string(max_bytes));
        if (!keep) return skip(length);
        keep->resize(static_cast<std::size_t>(length));
        return bytes(keep->data(), keep->size());
    }

    bool damaged(std::string reason) {
        if (!stop_) stop_ = Stop{GgufVerdict::Damaged, std::move(reason)};
        return false;
    }

private:
    bool allow(std::uint64_t count) {
        if (stop_) return false;
        const auto end = checked_add(offset_, count);
        if (!end || *end > file_size_) {
            stop_ = Stop{GgufVerdict::Incomplete, "the file ends at byte " + std::to_string(file_size_) +
                                                      ", inside its header"};
            return false;
        }
        if (*end > kGgufHeaderLimit)
            return damaged("its header runs past the first " + std::to_string(kGgufHeaderLimit >> 20) + " MiB");
        return true;
    }

    bool fill() {
        begin_ = 0;
        std::error_code error;
        end_ = file_.read_at(next_read_, buffer_.data(), buffer_.size(), error);
        next_read_ += end_;
        if (end_ > 0) return true;
        // The size was taken from this same open file, so a read that comes
        // back short means the file shrank meanwhile or the disk failed.
        stop_ = Stop{GgufVerdict::Unreadable, error ? error.message() : std::string("the file shrank while it was read")};
        return false;
    }

    const OpenedFile& file_;
    std::uint64_t file_size_;
    // Where the next fill reads from.
    std::uint64_t next_read_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;
    std::optional<Stop> stop_;
};

// Skips one metadata value of `type`; arrays recurse at most
// kGgufMaxArrayDepth levels, and every element costs at least one byte of
// the bounded header, so the work is bounded too.
bool skip_value(HeaderReader& in, std::uint32_t type, int depth) {
    if (const std::uint64_t size = scalar_size(type)) return in.skip(size);
    if (type == kString) return in.string(std::numeric_limits<std::uint64_t>::max(), "a metadata string");
    if (type != kArray) return in.damaged("unknown metadata value type " + std::to_string(type));
    if (depth >= kGgufMaxArrayDepth)
        return in.damaged("metadata arrays nested more than " + std::to_string(kGgufMaxArrayDepth) + " deep");
    std::uint32_t element_type = 0;
    std::uint64_t count = 0;
    if (!in.number(element_type) || !in.number(count)) return false;
    if (const std::uint64_t size = scalar_size(element_type)) {
        const auto bytes = checked_mul(count, size);
        // More bytes than any file can hold: it ends first.
        return in.skip(bytes ? *bytes : std::numeric_limits<std::uint64_t>::max());
    }
    if (element_type != kString && element_type != kArray)
        return in.damaged("unknown metadata value type " + std::to_string(element_type));
    for (std::uint64_t i = 0; i < count; ++i)
        if (!skip_value(in, element_type, depth + 1)) return false;
    return true;
}

// Marks the header damaged and answers nothing.
std::nullopt_t damage(HeaderReader& in, std::string reason) {
    in.damaged(std::move(reason));
    return std::nullopt;
}

// Reads the metadata; answers the alignment it sets, or the default.
std::optional<std::uint64_t> read_metadata(HeaderReader& in, std::uint64_t count) {
    std::optional<std::uint64_t> alignment;
    std::string key;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t type = 0;
        if (!in.string(kMaxKeyBytes, "a metadata key", &key) || !in.number(type)) return std::nullopt;
        if (key != kAlignmentKey) {
            if (!skip_value(in, type, 0)) return std::nullopt;
            continue;
        }
        std::uint32_t value = 0;
        if (alignment) return damage(in, "general.alignment is given twice");
        if (type != kUint32) return damage(in, "general.alignment is not a 32-bit unsigned number");
        if (!in.number(value)) return std::nullopt;
        if (value == 0 || (value & (value - 1)) != 0)
            return damage(in, "general.alignment " + std::to_string(value) + " is not a power of two");
        alignment = value;
    }
    return alignment.value_or(kDefaultAlignment);
}

// Reads one tensor's entry; answers where its data ends, counted from the
// start of the tensor data.
std::optional<std::uint64_t> read_tensor(HeaderReader& in, std::uint64_t index, std::uint64_t alignment) {
    const std::string which = "tensor " + std::to_string(index);
    std::uint32_t dimensions = 0;
    if (!in.string(kMaxTensorNameBytes, "the name of " + which) || !in.number(dimensions)) return std::nullopt;
    if (dimensions > kMaxDimensions)
        return damage(in, which + " has " + std::to_string(dimensions) + " dimensions");
    std::array<std::uint64_t, kMaxDimensions> extent = {1, 1, 1, 1};
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < dimensions; ++d) {
        if (!in.number(extent[d])) return std::nullopt;
        if (extent[d] > kMaxElements) return damage(in, which + " has a dimension beyond 2^63");
        const auto product = checked_mul(elements, extent[d]);
        if (!product || *product > kMaxElements) return damage(in, which + " has too many elements");
        elements = *product;
    }
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    if (!in.number(type) || !in.number(offset)) return std::nullopt;
    if (type >= kTensorTypes.size() || kTensorTypes[type].block == 0)
        return damage(in, which + " has the unknown type " + std::to_string(type));
    const TensorType kind = kTensorTypes[type];
    if (extent[0] % kind.block != 0)
        return damage(in, which + "'s rows are not whole blocks of its type");
    if (offset % alignment != 0)
        return damage(in, which + "'s data offset " + std::to_string(offset) + " is not aligned");
    // Blocks per row times block bytes times the rows; the element limit
    // above keeps every factor below 2^63, not their product.
    std::optional<std::uint64_t> size = checked_mul(extent[0] / kind.block, kind.bytes);
    for (std::uint32_t d = 1; d < kMaxDimensions && size; ++d) size = checked_mul(*size, extent[d]);
    const auto end = size ? checked_add(offset, *size) : std::nullopt;
    if (!end) return damage(in, which + "'s data would end beyond any file");
    return end;
}

GgufCheck verdict_of(const Stop& stop) { return GgufCheck{stop.verdict, stop.reason, 0}; }

}  // namespace

GgufCheck check_gguf_file(const std::filesystem::path& path, LinkRule links) {
    std::error_code error;
    // Opened without waiting: a pipe of the model's name has no writer to
    // wait for, and the descriptor says what was opened.
    const OpenedFile file = OpenedFile::open(path, error, links);
    const bool nothing_there = error == std::errc::no_such_file_or_directory ||
                               (links == LinkRule::Refuse && error == std::errc::too_many_symbolic_link_levels);
    if (nothing_there || (!error && file.kind() != OpenedFileKind::Regular))
        return {GgufVerdict::Unreadable, "not a regular file", 0};
    if (error) return {GgufVerdict::Unreadable, error.message(), 0};
    return check_gguf_file(file);
}

GgufCheck check_gguf_file(const OpenedFile& file) {
    if (file.kind() != OpenedFileKind::Regular) return {GgufVerdict::Unreadable, "not a regular file", 0};
    // The size of this open file, not of whatever the path names a moment later.
    const std::uint64_t file_size = file.size();
    HeaderReader in(file);
    char magic[4] = {};
    if (file_size < kMagic.size() || !in.bytes(magic, sizeof magic) || std::string_view(magic, 4) != kMagic) {
        if (in.stop() && in.stop()->verdict == GgufVerdict::Unreadable) return verdict_of(*in.stop());
        return {GgufVerdict::NotGguf, "it does not begin with the GGUF magic", 0};
    }
    std::uint32_t version = 0;
    std::uint64_t tensors = 0;
    std::uint64_t entries = 0;
    if (!in.number(version)) return verdict_of(*in.stop());
    // Version 1 counted with 32-bit numbers; a version read from a
    // big-endian file shows up as a huge number.
    if (version != 2 && version != 3)
        return {GgufVerdict::Damaged, "GGUF version " + std::to_string(version) + " is not supported", 0};
    if (!in.number(tensors) || !in.number(entries)) return verdict_of(*in.stop());

    const auto alignment = read_metadata(in, entries);
    if (!alignment) return verdict_of(*in.stop());
    std::uint64_t data_end = 0;  // from the start of the tensor data
    for (std::uint64_t i = 0; i < tensors; ++i) {
        const auto end_of_tensor = read_tensor(in, i, *alignment);
        if (!end_of_tensor) return verdict_of(*in.stop());
        data_end = std::max(data_end, *end_of_tensor);
    }

    // The tensor data starts at the next multiple of the alignment after the
    // table; a file without tensors needs no data and no padding.
    std::optional<std::uint64_t> required = in.offset();
    if (tensors > 0) {
        const std::uint64_t padding = (*alignment - in.offset() % *alignment) % *alignment;
        required = checked_add(in.offset(), padding);
        if (required) required = checked_add(*required, data_end);
    }
    if (!required) return {GgufVerdict::Damaged, "its tensor data would end beyond any file", 0};
    if (file_size < *required)
        return {GgufVerdict::Incomplete,
                "the file has " + std::to_string(file_size) + " bytes, its tensor data ends at byte " +
                    std::to_string(*required),
                *required};
    return {GgufVerdict::Whole, "", *required};
}

}  // namespace qz

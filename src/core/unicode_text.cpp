#include "core/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace qz {
namespace {

constexpr char32_t kCapitalIWithDot = 0x130;
constexpr char32_t kCombiningDotAbove = 0x307;

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(length));
}

// The per-character lower-case mapping, as code points. The root locale keeps
// the result independent of the user's language (no Turkish dotless i).
template <class Emit>
void for_each_lower(char32_t c, Emit emit) {
    if (c < 0x80) {
        emit(c >= U'A' && c <= U'Z' ? c + 32 : c);
        return;
    }
    // Alone, without context, the full lower case of a character is its
    // simple one, but for the capital I with dot, which keeps the dot as a
    // combining mark.
    if (c == kCapitalIWithDot) {
        emit(U'i');
        emit(kCombiningDotAbove);
        return;
    }
    emit(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_ascii_alphanumeric(char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

// True when NFKD leaves the text as it is: every character is its own
// decomposition and none would be reordered. Greek, Cyrillic, CJK and most
// other scripts' words need no call to the normaliser.
bool is_decomposed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<UChar32>(next_char(text, i));
        if (u_getIntPropertyValue(c, UCHAR_NFKD_QUICK_CHECK) != UNORM_YES || u_getCombiningClass(c) != 0) return false;
    }
    return true;
}

constexpr char32_t kFirstThreeByte = 0x800;

// NFKD of short runs of text, reusing its buffers from run to run.
class Decomposer {
public:
    Decomposer() {
        UErrorCode status = U_ZERO_ERROR;
        nfkd_ = unorm2_getNFKDInstance(&status);
        if (U_FAILURE(status)) nfkd_ = nullptr;
    }

    // The decomposition of `text` (ill-formed sequences read as U+FFFD); the
    // text undecomposed when the normaliser fails. Valid until the next call.
    std::u16string_view decompose(std::string_view text) {
        source_.resize(text.size());  // UTF-16 never needs more units than UTF-8 has bytes
        std::int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(source_.data(), static_cast<std::int32_t>(source_.size()), &length, text.data(),
                             static_cast<std::int32_t>(text.size()), static_cast<UChar32>(kReplacementCharacter), nullptr,
                             &status);
        source_.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
        if (!nfkd_) return source_;
        const auto normalize = [&] {
            status = U_ZERO_ERROR;
            return unorm2_normalize(nfkd_, source_.data(), static_cast<std::int32_t>(source_.size()),
                                    decomposed_.data(), static_cast<std::int32_t>(decomposed_.size()), &status);
        };
        if (decomposed_.size() < source_.size() + 8) decomposed_.resize(source_.size() + 8);
        length = normalize();
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            decomposed_.resize(static_cast<std::size_t>(length));
            length = normalize();
        }
        if (U_FAILURE(status)) return source_;
        return std::u16string_view(decomposed_.data(), static_cast<std::size_t>(length));
    }

private:
    const UNormalizer2* nfkd_ = nullptr;
    std::u16string source_, decomposed_;
};

// What each character from U+0080 to U+07FF (two UTF-8 bytes: accented
// Latin, Greek, Cyrillic, Hebrew, Arabic and more) gives a normalised text:
// its decomposition, lower-cased, without marks. Built once, read by any
// thread.
const std::vector<std::u32string>& two_byte_folds() {
    static const std::vector<std::u32string> table = [] {
        std::vector<std::u32string> folds(kFirstThreeByte - 0x80);
        Decomposer decomposer;
        for (char32_t c = 0x80; c < kFirstThreeByte; ++c) {
            std::string utf8;
            append_utf8(c, utf8);
            const std::u16string_view decomposed = decomposer.decompose(utf8);
            for (std::size_t k = 0; k < decomposed.size();) {
                UChar32 d = 0;
                U16_NEXT(decomposed.data(), k, decomposed.size(), d);
                for_each_lower(static_cast<char32_t>(d), [&](char32_t lowered) {
                    if (!is_mark(lowered)) folds[c - 0x80].push_back(lowered);
                });
            }
        }
        return folds;
    }();
    return table;
}

// Collects alphanumeric characters, turning each run of anything else into
// one blank that is written only when another alphanumeric follows it.
class WordWriter {
public:
    explicit WordWriter(std::size_t reserve) { out_.reserve(reserve); }
    void put(char32_t c) {
        if (!is_alphanumeric(c)) {
            gap_ = !out_.empty();
            return;
        }
        if (gap_) out_.push_back(' ');
        gap_ = false;
        append_utf8(c, out_);
    }
    // put() for each character of an ASCII run, writing in place.
    void put_ascii_run(std::string_view run) {
        std::size_t size = out_.size();
        // A blank goes only before a letter or digit that follows something
        // else, so the run adds at most one byte per character, and one blank.
        out_.resize(size + run.size() + 1);
        char* out = out_.data();
        for (const char b : run) {
            if (!is_ascii_alphanumeric(b)) {
                gap_ = size != 0;
                continue;
            }
            if (gap_) out[size++] = ' ';
            gap_ = false;
            out[size++] = ascii_lower(b);
        }
        out_.resize(size);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool gap_ = false;
};

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// What the final-sigma context asks of a character. Case-ignorable wins over
// cased, as in the context test of the case mapping itself.
enum class CaseKind : unsigned char { Other, Cased, Ignorable };

CaseKind case_kind(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_CASE_IGNORABLE)) return CaseKind::Ignorable;
    return u_hasBinaryProperty(code, UCHAR_CASED) ? CaseKind::Cased : CaseKind::Other;
}

CaseKind ascii_case_kind(unsigned char b) {
    static const auto table = [] {
        std::array<CaseKind, 128> kinds{};
        for (char32_t c = 0; c < 128; ++c) kinds[c] = case_kind(c);
        return kinds;
    }();
    return table[b];
}

// True when the first character from byte `at` on that is not case-ignorable
// is cased.
bool followed_by_cased(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const CaseKind kind = case_kind(next_char(text, at));
        if (kind != CaseKind::Ignorable) return kind == CaseKind::Cased;
    }
    return false;
}

}  // namespace

std::string ascii_lower_text(std::string_view text) {
    std::string out(text);
    for (char& b : out) b = ascii_lower(b);
    return out;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_letter(c) || is_ascii_digit(c);
    if (is_letter(c)) return true;
    return c >= 0xB2 && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return is_ascii_white_space(c);
    // Every White_Space character above ASCII lies in these ranges; the
    // case library decides within them.
    const bool may_be = c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x205F) ||
                        c == 0x3000;
    return may_be && u_isUWhiteSpace(static_cast<UChar32>(c));
}

void append_lower_char(char32_t c, std::string& out) {
    for_each_lower(c, [&](char32_t lowered) { append_utf8(lowered, out); });
}

std::string lower_case_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (LowerCaseReader reader(text); !reader.at_end();) {
        reader.read_ascii(out, text.size());
        if (!reader.at_end()) reader.read_next(out);
    }
    return out;
}

void LowerCaseReader::read_ascii(std::string& out, std::size_t most) {
    const std::size_t limit = at_ + std::min(most, text_.size() - at_);
    std::size_t end = at_;
    while (end < limit && static_cast<unsigned char>(text_[end]) < 0x80) ++end;
    if (end == at_) return;
    const std::size_t written = out.size();
    out.resize(written + (end - at_));
    for (std::size_t k = at_; k < end; ++k) out[written + (k - at_)] = ascii_lower(text_[k]);
    // The context is the last character of the run that is not case-ignorable.
    for (std::size_t k = end; k > at_; --k) {
        const CaseKind kind = ascii_case_kind(static_cast<unsigned char>(text_[k - 1]));
        if (kind == CaseKind::Ignorable) continue;
        after_cased_ = kind == CaseKind::Cased;
        break;
    }
    at_ = end;
}

void LowerCaseReader::read_next(std::string& out) {
    const auto byte = static_cast<unsigned char>(text_[at_]);
    if (byte < 0x80) {
        ++at_;
        out.push_back(ascii_lower(static_cast<char>(byte)));
        const CaseKind kind = ascii_case_kind(byte);
        if (kind != CaseKind::Ignorable) after_cased_ = kind == CaseKind::Cased;
        return;
    }
    const char32_t c = next_char(text_, at_);
    if (c == kCapitalSigma) {
        append_utf8(after_cased_ && !followed_by_cased(text_, at_) ? kFinalSigma : kSmallSigma, out);
        after_cased_ = true;
        return;
    }
    append_lower_char(c, out);
    const CaseKind kind = case_kind(c);
    if (kind != CaseKind::Ignorable) after_cased_ = kind == CaseKind::Cased;
}

std::string normalize_text(std::string_view text) {
    WordWriter writer(text.size());
    if (is_ascii(text)) {
        // ASCII is its own NFKD form and holds no marks.
        writer.put_ascii_run(text);
        return writer.take();
    }
    // Canonical reordering, the one step of NFKD that looks past a single
    // character, moves only marks, and marks are dropped whatever their order:
    // so the text can be decomposed in pieces. ASCII and the two-byte
    // characters go one by one; runs of longer ones go to the normaliser,
    // unless they are their own decomposition (most CJK text).
    Decomposer decomposer;
    const auto put = [&](char32_t c) {
        for_each_lower(c, [&](char32_t lowered) {
            if (!is_mark(lowered)) writer.put(lowered);
        });
    };
    std::size_t run_start = 0, run_end = 0;
    const auto flush_run = [&] {
        const std::string_view run = text.substr(run_start, run_end - run_start);
        run_start = run_end;
        if (run.empty()) return;
        if (is_decomposed(run)) {
            for (std::size_t k = 0; k < run.size();) put(next_char(run, k));
            return;
        }
        const std::u16string_view decomposed = decomposer.decompose(run);
        for (std::size_t k = 0; k < decomposed.size();) {
            UChar32 c = 0;
            U16_NEXT(decomposed.data(), k, decomposed.size(), c);
            put(static_cast<char32_t>(c));
        }
    };
    const std::vector<std::u32string>& folds = two_byte_folds();
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            flush_run();
            std::size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
            writer.put_ascii_run(text.substr(i, end - i));
            i = run_start = run_end = end;
            continue;
        }
        const char32_t c = next_char(text, i);
        if (c < kFirstThreeByte) {
            flush_run();
            for (const char32_t folded : folds[c - 0x80]) writer.put(folded);
            run_start = i;
        }
        run_end = i;
    }
    flush_run();
    return writer.take();
}

std::string collapse_whitespace(std::string_view text) {
    // Runs of characters other than white space are copied whole, and ASCII
    // is told apart without decoding: indexing collapses every extracted
    // text, search every snippet.
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        std::size_t space_length = 0;
        while (end < text.size()) {
            const auto byte = static_cast<unsigned char>(text[end]);
            if (byte < 0x80) {
                if (is_ascii_white_space(byte)) {
                    space_length = 1;
                    break;
                }
                ++end;
                continue;
            }
            const Utf8Step step = next_utf8(text, end);
            if (step.valid && is_white_space(step.code_point)) {
                space_length = step.length;
                break;
            }
            end += step.length;
        }
        if (end > i) {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.data() + i, end - i);
        }
        if (space_length > 0) pending_blank = !out.empty();
        i = end + space_length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t prev = end;
        if (!is_white_space(previous_scalar(text, prev))) break;
        end = prev;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_scalars(std::string_view text, std::size_t count, bool* cut) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_scalar(text, pos);
    if (cut) *cut = pos < text.size();
    return text.substr(0, pos);
}

}  // namespace qz

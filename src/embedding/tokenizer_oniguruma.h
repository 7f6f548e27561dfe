// The Oniguruma regular expressions behind tokenizer.json's "Replace"
// normalizer.
#pragma once

#include <cstddef>

// The few Oniguruma entry points the Replace normalizer needs. Every handle is
// passed as an opaque pointer, so only the symbols' names have to agree.
extern "C" {
struct QzOnigEncoding;
struct QzOnigSyntax;
struct QzOnigRegex;
struct QzOnigErrorInfo {
    QzOnigEncoding* enc;
    unsigned char* par;
    unsigned char* par_end;
};
extern QzOnigEncoding OnigEncodingUTF8;
extern QzOnigSyntax* OnigDefaultSyntax;
int onig_initialize(QzOnigEncoding* encodings[], int count);
int onig_new(QzOnigRegex** regex, const unsigned char* pattern, const unsigned char* pattern_end,
             unsigned int options, QzOnigEncoding* encoding, QzOnigSyntax* syntax, QzOnigErrorInfo* info);
void onig_free(QzOnigRegex* regex);
int onig_search(QzOnigRegex* regex, const unsigned char* str, const unsigned char* end, const unsigned char* start,
                const unsigned char* range, void* region, unsigned int options);
int onig_match(QzOnigRegex* regex, const unsigned char* str, const unsigned char* end, const unsigned char* at,
               void* region, unsigned int options);
int onig_error_code_to_str(unsigned char* buffer, int code, ...);
}

namespace qz::tokenization {

inline constexpr int kOnigNormal = 0;
inline constexpr std::size_t kOnigMaxErrorMessage = 90;

}  // namespace qz::tokenization

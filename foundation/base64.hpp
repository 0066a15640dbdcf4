#pragma once

// Base64 decoding as mail needs it: characters outside the alphabet (line
// breaks, junk) are skipped, and "=" ends only the quantum it pads, so data
// after a padded chunk is kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ks::util {

class base64_decoder_t {
public:
    // Appends the bytes of every quantum completed by input to output.
    void feed(std::string_view input, std::string& output);

    // Appends the bytes of an unpadded last quantum (two or three digits).
    void finish(std::string& output);

private:
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

// The whole of text decoded, an unpadded last quantum included.
std::string base64_decode(std::string_view text);

// is_base64_text over text given in pieces.
class base64_text_check_t {
public:
    void feed(std::string_view text) noexcept;
    bool valid() const noexcept { return !broken_ && padding_ == 0 && digits_ != 1; }

private:
    int digits_ = 0;   // digits of the current quantum
    int padding_ = 0;  // "=" seen in the current quantum
    bool broken_ = false;
};

// Whether text is base64 through and through: only the alphabet, white
// space and padding, each "=" completing the quantum it pads, no stray
// digit at the end. A body labelled base64 that is not is read as it stands.
bool is_base64_text(std::string_view text);

}  // namespace ks::util

// The lenient decoders DKIM tags need: Base64 that skips every character
// outside the alphabet (folding, spaces, padding) and never fails, and the
// quoted-printable form of i=.
#pragma once

#include <string>
#include <string_view>

namespace ks::dkim {

std::string base64_decode(std::string_view text);
// Standard alphabet with "=" padding, CR LF after every 76th character.
std::string base64_encode(std::string_view octets, std::size_t line_length = 76);
// "=" and two hexadecimal digits become that octet; everything else is kept.
std::string qp_decode(std::string_view text);

}  // namespace ks::dkim

// Archive passwords derived per message: with the HMAC password type the
// secret key is configured and the password is computed from it and a value
// the caller picks for the message (and shows to the recipient).
#pragma once

#include <string>

// The first 8 Base64 characters of HMAC-SHA256(key, message). Throws
// boost::system::system_error (EC_UNEXPECTED_ERROR) when the HMAC fails.
std::string cf_hmac_password(const std::string& key, const std::string& message);

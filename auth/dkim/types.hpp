// The enumerations shared by DKIM signatures, key records and digests.
#pragma once

namespace ks::dkim {

enum hash_algorithm_t : int { sha1 = 0, sha256 = 1 };
enum key_type_t : int { rsa = 0, ed25519 = 1 };
enum service_type_t : int { any = 0, email = 1 };
enum key_flag_t : int { strict = 0, testing = 1 };

namespace canonic {
enum policy_t : int { relaxed = 0, simple = 1 };
}

}  // namespace ks::dkim

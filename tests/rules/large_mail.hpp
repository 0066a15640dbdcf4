// A message of about `size` bytes whose body deflates poorly, as a Base64
// attachment does: what makes a repack expensive. Shared by the repack tests
// of the rule engine and the scripts, and by bench/repack.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace ks::test {

inline std::string large_mail(std::size_t size, unsigned seed = 7, const std::string& subject = "big")
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string mail = "From: alice@example.org\r\nTo: bob@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" +
                       std::to_string(seed) + "@example.org>\r\n\r\n";
    mail.reserve(size + 80);
    std::mt19937 random(seed);
    while (mail.size() < size) {
        for (int i = 0; i < 76; ++i)
            mail += alphabet[random() % 64];
        mail += "\r\n";
    }
    return mail;
}

}  // namespace ks::test

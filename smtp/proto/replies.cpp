/*
 * Rebuilds a reply's wire text from its code and lines: 250 with "a" and "b" gives "250-a", CR LF,
 * "250 b".
 */
#include "smtp/proto/replies.hpp"

namespace ks::smtp::proto::reply {

pieces_t multiline_reply_t::render() const
{
    pieces_t result{{}, true};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0)
            result.pieces.emplace_back("\r\n");
        result.pieces.push_back(code.str());
        result.pieces.emplace_back(i + 1 < lines.size() ? "-" : " ");
        result.pieces.emplace_back(lines[i]);
    }
    return result;
}

}  // namespace ks::smtp::proto::reply

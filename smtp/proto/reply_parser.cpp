/*
 * Parses reply text as a state machine that can stop when the text runs out and resume in the next
 * call. Members carry the phase, the shared code and the finished lines between calls, while
 * unconsumed bytes must be offered again with more behind them. A blank as separator marks the
 * last line, after which the reply is handed out and the state is reset.
 */
#include "smtp/proto/reply_parser.hpp"

#include <stdexcept>
#include <utility>

namespace ks::smtp::proto {

namespace {

class parser_error_t : public std::runtime_error {
public:
    explicit parser_error_t(const std::string& detail) : std::runtime_error("SMTP reply parser error: " + detail) {}
};

}  // namespace

parse_result_t reply_parser_t::parse(boost::string_view text)
{
    // The outcome starts as need_more_t, the variant's first alternative, so each early return
    // below means "need more".
    parse_result_t result;
    std::size_t& used = result.consumed;
    try {
        while (used < text.size()) {
            const auto rest = text.substr(used);
            switch (phase_) {
            case phase_t::expect_code: {
                // A partial code such as "25" is left unconsumed.
                if (rest.size() < 3)
                    return result;
                reply_code_t code(rest.substr(0, 3));
                if (!code_)
                    code_ = code;
                else if (*code_ != code)
                    throw parser_error_t("inconsistent reply codes in multiline response");
                used += 3;
                phase_ = phase_t::expect_separator;
                break;
            }
            case phase_t::expect_separator:
                if (rest[0] != '-' && rest[0] != ' ')
                    throw parser_error_t("unknown symbol after the reply code");
                last_ = rest[0] == ' ';
                used += 1;
                phase_ = phase_t::expect_text;
                break;
            case phase_t::expect_text: {
                const auto lf = rest.find('\n');
                const auto length = lf == boost::string_view::npos ? rest.size() : lf;
                // Checked even before the LF has arrived, so an endless line fails instead of
                // asking for more forever. A CR before the LF counts towards the length.
                if (length > max_line_length_)
                    throw parser_error_t("reply line too long");
                if (lf == boost::string_view::npos)
                    return result;
                if (lines_.size() >= max_lines_)
                    throw parser_error_t("too many lines in multiline response");
                auto line = rest.substr(0, lf);
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                lines_.emplace_back(line.data(), line.size());
                used += lf + 1;
                phase_ = phase_t::expect_code;
                if (last_) {
                    // consumed now ends just behind this reply; text of a following one is left
                    // for the next call.
                    result.outcome = raw_reply_t{*code_, std::move(lines_)};
                    lines_.clear();
                    code_.reset();
                    return result;
                }
                break;
            }
            case phase_t::failed:
                throw std::logic_error("reply parser used after an error");
            }
        }
    } catch (...) {
        // Also catches what the reply_code_t constructor throws for a malformed code.
        phase_ = phase_t::failed;
        result.outcome = std::current_exception();
    }
    return result;
}

}  // namespace ks::smtp::proto

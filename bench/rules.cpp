// Rule engine figures, each beside its anchor in the same run:
//   - rule-set parses per second for a 200-rule text (anchor: protobuf's
//     text-format parser reading the same rule set);
//   - conditions per second over the mail fixtures with a rule set of header,
//     body, part-header and attachment-name patterns (anchor: Python's email
//     package and re doing the same searches);
//   - a 50 MB message through parse, ADD_HEADER and serialise: throughput and
//     peak RSS of a child process (anchor: Python's email package);
//   - the keyword automaton with 10,000 keywords in MB/s (anchor: grep -F -f
//     over the same text, its count read back and checked).
//
//   build/bench/rules [seconds per measurement] [keywords]
// With "keywords" only the keyword figure is measured.
#include "rules/conditions/conditions.hpp"
#include "rules/conditions/keyword_automaton.hpp"
#include "rules/engine/header_transforms.hpp"
#include "rules/language/rule_parser.hpp"
#include "rules/mime/message.hpp"

#include "foundation/zx/log.hpp"
#include "foundation/zx/rule_printer.hpp"

#include "rules.pb.h"

#include <boost/asio/io_context.hpp>
#include <google/protobuf/text_format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace ks::legacy;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the command through the shell and returns its standard output. If it cannot be started the
// result is empty, which the callers' number parsing turns into 0.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Cycles through five rule forms and puts the rule's number wherever a form has '%', so that no
// two rules are alike. Rule 7 takes form 7 % 5 = 2 and looks for 'offer 7'. The number also
// becomes an address octet in form 1: with 200 rules it reaches 196 there, but from 257 rules on
// it would pass 255.
std::string rule_text(int rules)
{
    std::string text;
    const char* forms[] = {
        "url_category in (adult_content, gambling), total_spam_score gt 0.75 : REPACK 'spam %', "
        "ADD_HEADER('X-Flag', '%')",
        "src_ip not in (10.0.0.0/8, 192.168.%.0/24, ::1) : REJECT 'outside %'",
        "header match ('^subject:.*offer %', '^from:.*@spam%\\.example') : CHANGE_HEADER('Subject', '[%] ' + _value)",
        "attachment_name match ('\\.exe$', 'invoice%\\.zip$'), smtp_rcpt_to all match ('@example\\.com$') : "
        "REPACK as _match",
        "url_host in dnsxl('dbl%.example' : mask 127.0.1.2, 'zen.example' : 127.0.0.4) : DISCARD",
    };
    for (int i = 0; i < rules; ++i) {
        std::string rule = forms[i % 5];
        // Searching from the start each time still ends, because the digits put in hold no '%'.
        for (auto at = rule.find('%'); at != std::string::npos; at = rule.find('%'))
            rule.replace(at, 1, std::to_string(i));
        text += rule + ";\n";
    }
    return text;
}

void bench_parse(double seconds)
{
    const std::string text = rule_text(200);
    zx::RuleSet rules;
    // Parsed once outside the clock to get the tree, which is then printed so that the anchor
    // reads the same rules in its own syntax.
    cf_rule_parse(text, rules);
    std::string text_format;
    google::protobuf::TextFormat::PrintToString(rules, &text_format);

    std::size_t n = 0;
    auto start = clock_type::now();
    while (seconds_since(start) < seconds) {
        zx::RuleSet r;
        cf_rule_parse(text, r);
        ++n;
    }
    // Divides by the time really spent, since the last parse may end after the limit.
    const double ours = n / seconds_since(start);
    n = 0;
    start = clock_type::now();
    while (seconds_since(start) < seconds) {
        zx::RuleSet r;
        google::protobuf::TextFormat::ParseFromString(text_format, &r);
        ++n;
    }
    const double anchor = n / seconds_since(start);
    std::printf("rule-set parse, 200 rules (%zu bytes): %.0f/s; protobuf text format (%zu bytes): %.0f/s; "
                "ratio %.2f\n",
                text.size(), ours, text_format.size(), anchor, ours / anchor);
}

void bench_conditions(double seconds)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(KS_SOURCE_DIR) / "tests/fixtures/mail"))
        if (e.path().extension() == ".eml")
            files.push_back(e.path());
    // Directory order is unspecified; sorting gives both sides the same sequence on each run.
    std::sort(files.begin(), files.end());
    // Messages are read beforehand so that the loop measures no disk access.
    std::vector<std::string> raws;
    for (const auto& f : files)
        raws.push_back(read_file(f));
    zx::RuleSet rules;
    // The order of the conditions in this text matters: the calls below pick them by index, 0 for
    // header, 1 for body, 2 for part header and 3 for attachment name.
    cf_rule_parse("header match ('^subject:.*(win|offer|invoice)', '^from:.*@example\\.net', '^x-spam-flag: yes', "
                  "'^received: .*unknown'), "
                  "body match ('viagra|casino', 'https?://[^ ]*\\.ru/', 'wire transfer', 'password.{0,20}expire'), "
                  "body_part_header match ('^subject:.*(win|offer|invoice)', '^from:.*@example\\.net', "
                  "'^x-spam-flag: yes', '^received: .*unknown'), "
                  "attachment_name match ('\\.(exe|scr|pif|js|vbs)$', '\\.docm$', 'invoice.*\\.zip$') : PASS",
                  rules);
    const auto& rule = rules.rule(0);
    // The unknown charset of one fixture logs once per run: keep it quiet.
    auto previous = zx::util::exchange_log_function([](zx::util::log_level_t, const std::string&) {});
    boost::asio::io_context io;
    std::size_t messages = 0;
    const auto start = clock_type::now();
    while (seconds_since(start) < seconds) {
        // The clock is looked at only between passes over all fixtures, so each fixture weighs the
        // same in the average.
        for (const auto& raw : raws) {
            auto m = mime::make_message(raw.data(), raw.size());
            rules::match_set_t a, b, c, d;
            rules::conditions::evaluate_header_match(rule.condition(0), *m, a);
            // A fixture whose body match throws still goes through the remaining conditions and
            // counts as a message.
            try {
                rules::conditions::evaluate_body_match(rule.condition(1), 8, *m, b);
            } catch (const std::exception&) {
            }
            // This condition is evaluated through the loop: start() begins it and run() returns
            // when no work is left. restart() is needed because run() leaves the context stopped,
            // and the next fixture's run() would then return at once. The result is held in later
            // until the end of the round, so the evaluation outlives its handlers.
            auto later = rules::conditions::evaluate_body_part_header_match(io, rule.condition(2), *m, c, 8);
            later.evaluation->start([](const std::exception_ptr&, bool) {});
            io.run();
            io.restart();
            rules::conditions::evaluate_attachment_name_match(rule.condition(3), *m, d, 8);
            ++messages;
        }
    }
    const double ours = messages / seconds_since(start);
    // The earlier log function goes back in, so the measurements that follow log as usual.
    zx::util::exchange_log_function(previous);
    // The peer gets the same time limit and the same files, and its output is read as a plain
    // number of messages per second.
    std::string command = std::string(KS_SOURCE_DIR) + "/bench/rules_peer.py conditions " + std::to_string(seconds);
    for (const auto& f : files)
        command += " " + f.string();
    const double anchor = std::atof(run(command).c_str());
    std::printf("four pattern conditions over %zu fixtures: %.0f messages/s; Python email+re: %.0f/s; ratio %.1f\n",
                raws.size(), ours, anchor, anchor > 0 ? ours / anchor : 0.0);
}

// A 50 MB message: text, a large base64 attachment, text.
fs::path make_large_message()
{
    const fs::path path = fs::temp_directory_path() / "ks_bench_rules_50mb.eml";
    std::ofstream out(path, std::ios::binary);
    out << "From: a@example.org\r\nTo: b@example.com\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"L\"\r\n\r\n--L\r\nContent-Type: text/plain\r\n\r\nsee the "
           "file\r\n"
           "--L\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n";
    // A fixed seed makes the file the same on every run.
    std::mt19937 random(1);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line(76, 'A');
    // Each line is 76 characters plus CRLF, hence the step of 78: 641,026 lines make 50,000,028
    // bytes. 76 is a multiple of four, so every line holds whole base64 groups.
    for (std::size_t written = 0; written < 50u * 1000 * 1000; written += 78) {
        for (auto& c : line)
            c = alphabet[random() % 64];
        out << line << "\r\n";
    }
    out << "\r\n--L--\r\n";
    return path;
}

// Child: read the file, parse, add a header, serialise; report the time.
int add_header_child(const char* path)
{
    std::string bytes = read_file(path);
    // Taken now because the bytes are moved into the message below.
    const std::size_t size = bytes.size();
    // The clock starts after the file is read, so reading is left out of the throughput, although
    // the bytes do count towards peak RSS.
    const auto start = clock_type::now();
    // Moving hands over the buffer; a copy here would add another 50 MB to the memory being
    // measured.
    auto m = mime::make_message(std::move(bytes));
    rules::header_transforms_t transforms;
    zx::RuleActionAddHeader add;
    add.set_name("X-Kestrad-Checked");
    add.set_value("yes");
    // Queuing only records the change; the message gets its header when the transforms are
    // applied, which must come before to_string.
    rules::queue_add_header(transforms, add);
    rules::apply_header_transforms(transforms, *m);
    std::string out;
    m->to_string(out);
    // bench_add_header reads this line back with sscanf: seconds, bytes in, bytes out. Nothing
    // else may be printed before it.
    std::printf("%f %zu %zu\n", seconds_since(start), size, out.size());
    return 0;
}

// Measures this program and the Python peer, each in a child process, because a process's peak RSS
// never goes down and a figure taken here would carry the peak of earlier work.
void bench_add_header(const char* self)
{
    const fs::path path = make_large_message();
    // Runs a command through the shell, collects its standard output and returns its peak RSS in
    // KiB. On a failed pipe it returns 0L rather than 0, since both returns must deduce the same
    // type and ru_maxrss is a long.
    auto measure = [&](const std::string& command, std::string& output) {
        int pipefd[2];
        if (pipe(pipefd) != 0)
            return 0L;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 1);
            close(pipefd[0]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent must drop its own write end, or the read loop below would never see the end
        // of the output.
        close(pipefd[1]);
        char buffer[512];
        ssize_t n;
        while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        close(pipefd[0]);
        int status = 0;
        struct rusage usage {};
        // Comes after the pipe is drained, as a child blocked on a full pipe would never exit.
        // wait4 reports on this one child and what it waited for itself, so the second measurement
        // is not mixed with the first, and the command counts even if the shell forks it.
        wait4(pid, &status, 0, &usage);
        return usage.ru_maxrss;  // KiB
    };
    std::string ours_out, anchor_out;
    const long ours_rss = measure(std::string(self) + " --add-header-child " + path.string(), ours_out);
    const long anchor_rss =
        measure(std::string(KS_SOURCE_DIR) + "/bench/rules_peer.py add_header " + path.string(), anchor_out);
    double ours_seconds = 0, anchor_seconds = 0;
    std::size_t size = 0, out_size = 0;
    // The first field of the peer's output is also its time in seconds; only that one is used.
    std::sscanf(ours_out.c_str(), "%lf %zu %zu", &ours_seconds, &size, &out_size);
    std::sscanf(anchor_out.c_str(), "%lf", &anchor_seconds);
    const double mb = size / 1e6;
    std::printf("50 MB message, parse + ADD_HEADER + serialise: %.0f MB/s, peak RSS %.0f MB (%.2f x the message; "
                "the file read into memory, the written copy); Python email: %.0f MB/s, peak RSS %.0f MB; "
                "throughput ratio %.1f\n",
                mb / ours_seconds, ours_rss / 1024.0, ours_rss * 1024.0 / size, mb / anchor_seconds,
                anchor_rss / 1024.0, anchor_seconds / ours_seconds);
    fs::remove(path);
}

void bench_keywords(double seconds)
{
    std::mt19937 random(2);
    std::vector<std::string> words;
    std::vector<rules::conditions::keyword_form_t> forms;
    // Words have 6 to 15 letters, 6 plus a remainder of 0 to 9.
    while (words.size() < 10000) {
        std::string w;
        const int length = 6 + static_cast<int>(random() % 10);
        for (int i = 0; i < length; ++i)
            w += static_cast<char>('a' + random() % 26);
        words.push_back(w);
    }
    std::sort(words.begin(), words.end());
    // unique drops only neighbours that are equal, so the sort has to come first. Duplicates are
    // not replaced, so the printed count may fall below 10,000.
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (std::size_t i = 0; i < words.size(); ++i)
        forms.push_back({words[i], static_cast<int>(i)});
    const auto build_start = clock_type::now();
    // Building is timed apart from the scan and printed as a figure of its own.
    const rules::conditions::keyword_automaton_t automaton(forms);
    const double build = seconds_since(build_start);

    // 32 MB of lines of words, some of them keywords.
    std::string text;
    // Each line has 12 words, about one in 50 of them a keyword and the others 3 to 10 random
    // letters. A filler that happens to contain a keyword is harmless, since both searches find
    // it.
    while (text.size() < 32u * 1024 * 1024) {
        for (int k = 0; k < 12; ++k) {
            if (random() % 50 == 0) {
                text += words[random() % words.size()];
            } else {
                const int length = 3 + static_cast<int>(random() % 8);
                for (int i = 0; i < length; ++i)
                    text += static_cast<char>('a' + random() % 26);
            }
            text += ' ';
        }
        text += '\n';
    }
    std::size_t hits = 0, passes = 0;
    const auto start = clock_type::now();
    // At least one pass is made even with a time of 0, because hits is divided by passes in the
    // report.
    while (passes == 0 || seconds_since(start) < seconds) {
        automaton.scan(text, [&](int) { ++hits; });
        ++passes;
    }
    const double ours = passes * (text.size() / 1e6) / seconds_since(start);

    const fs::path dir = fs::temp_directory_path() / "ks_bench_rules_keywords";
    fs::create_directories(dir);
    {
        // The inner block closes both streams, which flushes them before grep opens the files.
        std::ofstream k(dir / "keywords");
        for (const auto& w : words)
            k << w << "\n";
        std::ofstream t(dir / "text", std::ios::binary);
        t << text;
    }
    // Lines holding an occurrence, as grep -c counts them: a check that the
    // peer did the whole search.
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Always finds a newline, because the text is built of whole lines and ends with one.
        const std::size_t end = text.find('\n', at);
        bool any = false;
        automaton.scan(std::string_view(text).substr(at, end - at), [&](int) { any = true; });
        // A line counts once however many keywords it holds: three on one line add 1 here but 3 to
        // hits.
        lines += any;
        at = end + 1;
    }
    // grep's count is read back through a pipe: with its output on
    // /dev/null GNU grep stops at the first match and measures nothing. The
    // C locale is its fastest (byte) mode; in a UTF-8 locale -i takes minutes.
    auto grep_rate = [&](const char* flags, std::size_t& counted) {
        // The time covers grep's start and its loading of the keywords as well as the search.
        const auto g = clock_type::now();
        const std::string out = run(std::string("LC_ALL=C grep ") + flags + " -f " + (dir / "keywords").string() + " " +
                                    (dir / "text").string());
        const double rate = (text.size() / 1e6) / seconds_since(g);
        counted = std::strtoull(out.c_str(), nullptr, 10);
        return rate;
    };
    std::size_t counted = 0, counted_i = 0;
    const double grep = grep_rate("-F -c", counted);
    // Keywords and text are all lower case, so ignoring case must give the same number of lines;
    // the check below relies on that.
    const double grep_i = grep_rate("-F -i -c", counted_i);
    std::printf("keyword automaton, %zu keywords (%zu states, built in %.2f s), %.0f MB text: %.0f MB/s, "
                "every occurrence (%zu per pass, on %zu lines); grep -F -c -f: %.0f MB/s, %zu lines (ratio %.2f); "
                "grep -F -i -c -f: %.0f MB/s, %zu lines (ratio %.2f)\n",
                words.size(), automaton.state_count(), build, text.size() / 1e6, ours, hits / passes, lines, grep,
                counted, ours / grep, grep_i, counted_i, ours / grep_i);
    // A mismatch is only reported; the exit status stays 0.
    if (counted != lines || counted_i != lines)
        std::printf("keyword automaton: grep counted other lines than the automaton found\n");
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    // Handled before anything is printed, because the parent process parses this output.
    if (argc == 3 && std::string(argv[1]) == "--add-header-child")
        return add_header_child(argv[2]);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // The word counts only as the second argument, so the seconds must be given too.
    if (argc > 2 && std::string(argv[2]) == "keywords") {
        bench_keywords(seconds);
        return 0;
    }
    bench_parse(seconds);
    bench_conditions(seconds);
    // argv[0] lets the measurement start this same program again in its child mode.
    bench_add_header(argv[0]);
    bench_keywords(seconds);
    return 0;
}

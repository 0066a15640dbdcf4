// Lua 5.3's pattern matcher (lstrlib.c, MIT licence, Copyright (C) 1994-2020
// Lua.org, PUC-Rio), with the same semantics, and a count of steps that
// looks at the run limit every limits::match_check_steps. Plain finds use
// memmem, which is linear where the library's loop is quadratic.
#include "lua/zx/patterns.hpp"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"

namespace zx::lua::patterns {
namespace {

// Sizes the capture array; start_capture raises an error before a 33rd entry would be written.
constexpr int max_captures = 32;
// Nested calls of match() allowed at once: the 201st raises "pattern too complex", which bounds
// the use of the C stack.
constexpr int max_match_depth = 200;
// Both markers are negative so that no real capture length, which is 0 or more, can be taken for
// one.
constexpr std::ptrdiff_t cap_unfinished = -1;
constexpr std::ptrdiff_t cap_position = -2;
constexpr char esc = '%';
// Ends in a NUL because strpbrk reads it as a C string. A ')' is not listed, so a find of ")"
// alone is a plain search.
constexpr char specials[] = "^$*+?.([%-";

// The <cctype> functions are undefined for negative values other than EOF, and ranges in sets must
// compare bytes as 0 to 255, so bytes are widened through here.
inline int uchar(char c)
{
    return static_cast<unsigned char>(c);
}

// The pointers borrow the text of Lua strings: those strings must stay reachable from Lua for as
// long as the state is used. The matcher also relies on the NUL Lua keeps after each string, as it
// reads one byte at the end without a check.
struct match_state_t {
    const char* src_init;
    const char* src_end;
    const char* p_end;
    lua_State* L;
    int matchdepth;
    // Captures opened so far, closed or not; entries at or above it are stale.
    int level;
    int steps_left;
    struct {
        const char* init;
        std::ptrdiff_t len;
    } capture[max_captures];
};

inline void step(match_state_t* ms)
{
    if (--ms->steps_left > 0)
        return;
    // Refilled before the limit is looked at, so the count is positive again whenever matching
    // goes on.
    ms->steps_left = limits::match_check_steps;
    if (run_time_exceeded())
        raise_run_time_error(ms->L);
}

// A scan of a set in one step grows with the set, which can be as long as a
// subject: it counts a step for every match_step_bytes.
inline void charge(match_state_t* ms, std::size_t bytes)
{
    const std::size_t steps = bytes / limits::match_step_bytes;
    if (steps == 0)
        return;
    // The + 1 makes up for the decrement in step(): with 10 left and 3 to charge, 8 is stored and
    // step() leaves 7. A charge of 10 or more stores 1, so step() reaches 0 and looks at the limit
    // at once.
    ms->steps_left = steps >= std::size_t(ms->steps_left) ? 1 : ms->steps_left - static_cast<int>(steps) + 1;
    step(ms);
}

// Declared early because match() and the helpers below call each other.
const char* match(match_state_t* ms, const char* s, const char* p);

// Turns the digit of a back-reference into an index: '1' gives 0. '0' gives -1 and is refused, as
// is a capture not yet opened or still open, whose length is not known.
int check_capture(match_state_t* ms, int l)
{
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == cap_unfinished)
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    return l;
}

// Searches from the newest capture down, so parentheses nest: in "(a(b)c)" the first ')' closes
// capture 1 and the second closes capture 0.
int capture_to_close(match_state_t* ms)
{
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == cap_unfinished)
            return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Finds the end of the single item at p without matching anything: for "[a-z]+" it returns the
// place of the '+'. The result may be p_end, where the NUL reads as no suffix.
const char* class_end(match_state_t* ms, const char* p)
{
    switch (*p++) {
    case esc:
        if (p == ms->p_end)
            luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[': {
        const char* const set = p;
        if (*p == '^')
            p++;
        // The test comes after the first character, so a ']' right after '[' or '[^' belongs to
        // the set: "[]]" is a set holding ']'. At p_end the NUL is no ']', so the loop turns once
        // more and raises the error.
        do {  // look for a ']'
            if (p == ms->p_end)
                luaL_error(ms->L, "malformed pattern (missing ']')");
            if (*(p++) == esc && p < ms->p_end)
                p++;  // skip escapes (e.g. '%]')
        } while (*p != ']');
        // Walking a long set is work that grows with the pattern, so it is counted here and again
        // where the set is tested.
        charge(ms, static_cast<std::size_t>(p - set));
        return p + 1;
    }
    default:
        return p;
    }
}

// The lower-case letter picks the class and an upper-case one inverts the answer: for %D and '7',
// isdigit is true and the result 0.
int match_class(int c, int cl)
{
    int res;
    switch (std::tolower(cl)) {
    case 'a':
        res = std::isalpha(c);
        break;
    case 'c':
        res = std::iscntrl(c);
        break;
    case 'd':
        res = std::isdigit(c);
        break;
    case 'g':
        res = std::isgraph(c);
        break;
    case 'l':
        res = std::islower(c);
        break;
    case 'p':
        res = std::ispunct(c);
        break;
    case 's':
        res = std::isspace(c);
        break;
    case 'u':
        res = std::isupper(c);
        break;
    case 'w':
        res = std::isalnum(c);
        break;
    case 'x':
        res = std::isxdigit(c);
        break;
    case 'z':
        res = (c == 0);
        break;
    default:
        // Not a class letter, so the escaped character stands for itself, as in "%."; this returns
        // before the inversion below.
        return (cl == c);
    }
    if (std::isupper(cl))
        res = !res;
    return res;
}

// p is at the '[' and ec at the closing ']'. For '5' in "[^0-9]" sig is 0, the range 0-9 holds the
// character, and 0 is returned; a character found nowhere gets the opposite of sig.
int match_bracket_class(int c, const char* p, const char* ec)
{
    int sig = 1;
    if (*(p + 1) == '^') {
        sig = 0;
        p++;  // skip the '^'
    }
    while (++p < ec) {
        if (*p == esc) {
            p++;
            // After an escape comes a class or a literal; it is not taken as the start of a range.
            if (match_class(c, uchar(*p)))
                return sig;
        } else if (*(p + 1) == '-' && (p + 2 < ec)) {
            // A range needs an upper end before ec, so in "[a-]" the '-' is a plain member.
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p))
                return sig;
        } else if (uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

// Tests one character of the subject against the item from p to ep, ignoring any suffix; ep must
// come from class_end.
int single_match(match_state_t* ms, const char* s, const char* p, const char* ep)
{
    // At the end of the subject no item matches, not even '.', which keeps the repetition loops
    // from running past it.
    if (s >= ms->src_end)
        return 0;
    const int c = uchar(*s);
    switch (*p) {
    case '.':
        return 1;
    case esc:
        return match_class(c, uchar(*(p + 1)));
    case '[':
        charge(ms, static_cast<std::size_t>(ep - p));
        return match_bracket_class(c, p, ep - 1);
    default:
        return (uchar(*p) == c);
    }
}

// p is at the two delimiters after "%b". With "()" and the subject "(a(b)c)d", cont goes 1, 2, 1,
// 0 and the result points at 'd'.
const char* match_balance(match_state_t* ms, const char* s, const char* p)
{
    if (p >= ms->p_end - 1)
        luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (*s != *p)
        return nullptr;
    const int b = *p;
    const int e = *(p + 1);
    int cont = 1;
    while (++s < ms->src_end) {
        step(ms);
        // The closing delimiter is tested first, so when both are the same character the next one
        // ends the match instead of nesting deeper.
        if (*s == e) {
            if (--cont == 0)
                return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;  // string ends out of balance
}

// Takes as many repetitions as fit, then gives them back one by one until the rest of the pattern
// matches. For "a*ab" on "aaab", i reaches 3, where "ab" fails, then at 2 the rest matches.
const char* max_expand(match_state_t* ms, const char* s, const char* p, const char* ep)
{
    std::ptrdiff_t i = 0;  // counts maximum expand for item
    while (single_match(ms, s + i, p, ep)) {
        step(ms);
        i++;
    }
    // keeps trying to match with the maximum repetitions
    while (i >= 0) {
        const char* res = match(ms, (s + i), ep + 1);
        if (res)
            return res;
        i--;  // else didn't match; reduce 1 repetition to try again
    }
    return nullptr;
}

// Tries the rest of the pattern before taking another repetition, so the shortest match wins:
// "<.->" on "<a><b>" stops at the first '>'. It needs no step() of its own, as each turn calls
// match(), which counts one.
const char* min_expand(match_state_t* ms, const char* s, const char* p, const char* ep)
{
    for (;;) {
        const char* res = match(ms, s, ep + 1);
        if (res != nullptr)
            return res;
        if (single_match(ms, s, p, ep))
            s++;  // try with one more repetition
        else
            return nullptr;
    }
}

// Matches the whole rest of the pattern from inside this call, so that a failure can take the
// capture back before the caller tries another way. what is cap_unfinished for "(" and
// cap_position for "()".
const char* start_capture(match_state_t* ms, const char* s, const char* p, std::ptrdiff_t what)
{
    const int level = ms->level;
    if (level >= max_captures)
        luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = match(ms, s, p);
    if (res == nullptr)  // match failed?
        ms->level--;     // undo capture
    return res;
}

// Closes the capture, then matches the rest; on failure the capture is open again, so that a
// shorter or longer try can close it elsewhere.
const char* end_capture(match_state_t* ms, const char* s, const char* p)
{
    const int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;  // close capture
    const char* res = match(ms, s, p);
    if (res == nullptr)                       // match failed?
        ms->capture[l].len = cap_unfinished;  // undo capture
    return res;
}

const char* match_capture(match_state_t* ms, const char* s, int l)
{
    l = check_capture(ms, l);
    // A position capture's -2 becomes a huge size here, so a back-reference to one fails the
    // length test below and memcmp is not reached.
    const auto len = static_cast<std::size_t>(ms->capture[l].len);
    if (static_cast<std::size_t>(ms->src_end - s) < len)
        return nullptr;
    // A compare of a capture as long as a subject is no single step either.
    charge(ms, len);
    if (std::memcmp(ms->capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// Returns the end of the match of p at s, or null. Items that cannot need backtracking loop
// through init and use no depth; captures and repetitions recurse, with the rest of the pattern
// matched inside the nested call.
const char* match(match_state_t* ms, const char* s, const char* p)
{
    if (ms->matchdepth-- == 0)
        luaL_error(ms->L, "pattern too complex");
    // With the loops of max_expand and match_balance, the items walked
    // without a call (a literal as long as a subject, frontiers) and what
    // charge() counts (long sets, back-reference compares), no step's work
    // grows with the subject or the pattern.
    step(ms);
init:  // using goto's to optimize tail recursion
    if (p != ms->p_end) {
        switch (*p) {
        case '(':
            // Reading one past '(' is within bounds even when it ends the pattern, thanks to the
            // NUL.
            if (*(p + 1) == ')')  // position capture?
                s = start_capture(ms, s, p + 2, cap_position);
            else
                s = start_capture(ms, s, p + 1, cap_unfinished);
            break;
        case ')':
            s = end_capture(ms, s, p + 1);
            break;
        case '$':
            // Elsewhere in the pattern a '$' is an ordinary character.
            if ((p + 1) != ms->p_end)  // is the '$' the last char in pattern?
                goto dflt;
            s = (s == ms->src_end) ? s : nullptr;  // check end of string
            break;
        case esc:
            switch (*(p + 1)) {
            case 'b':  // balanced string?
                s = match_balance(ms, s, p + 2);
                if (s != nullptr) {
                    // Skips "%b" and its two delimiters.
                    p += 4;
                    goto init;
                }
                break;
            // Matches the empty string at s where the character before is outside the set and the
            // one at s is inside it. "%f[%a]" on "1 ab" matches before the 'a'.
            case 'f': {  // frontier?
                p += 2;
                if (*p != '[')
                    luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                const char* ep = class_end(ms, p);  // points to what is next
                // A frontier goes on through init, not through a new match(), so it counts its own
                // step.
                step(ms);
                // The start of the subject counts as preceded by a NUL, and at its end *s reads
                // the terminating one, so a frontier can match at either edge.
                const char previous = (s == ms->src_init) ? '\0' : *(s - 1);
                if (!match_bracket_class(uchar(previous), p, ep - 1) && match_bracket_class(uchar(*s), p, ep - 1)) {
                    p = ep;
                    goto init;
                }
                s = nullptr;  // match failed
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':  // capture results (%0-%9)?
                s = match_capture(ms, s, uchar(*(p + 1)));
                if (s != nullptr) {
                    p += 2;
                    goto init;
                }
                break;
            default:
                // Class letters and escaped punctuation are single items and may carry a suffix. A
                // pattern ending in '%' also comes here, and class_end raises the error.
                goto dflt;
            }
            break;
        default:
        dflt : {                                // pattern class plus optional suffix
            const char* ep = class_end(ms, p);  // points to optional suffix
            if (!single_match(ms, s, p, ep)) {
                // These suffixes accept zero repetitions, so the rest is tried at the same s:
                // "x*b" matches "b".
                if (*ep == '*' || *ep == '?' || *ep == '-') {  // accept empty?
                    step(ms);
                    p = ep + 1;
                    goto init;
                }
                s = nullptr;  // '+' or no suffix: fail
            } else {          // matched once
                switch (*ep) {
                case '?': {  // optional
                    // Tries with the character taken first; if the rest then fails, goes on
                    // without it, which makes '?' greedy.
                    const char* res = match(ms, s + 1, ep + 1);
                    if (res != nullptr) {
                        s = res;
                    } else {
                        p = ep + 1;
                        goto init;
                    }
                    break;
                }
                case '+':  // 1 or more repetitions
                    s++;   // 1 match already done
                    [[fallthrough]];
                case '*':  // 0 or more repetitions
                    s = max_expand(ms, s, p, ep);
                    break;
                case '-':  // 0 or more repetitions (minimum)
                    s = min_expand(ms, s, p, ep);
                    break;
                default:  // no suffix
                    step(ms);
                    s++;
                    p = ep;
                    goto init;
                }
            }
            break;
        }
        }
    }
    // Success and failure both leave through here, giving back the level of depth taken on entry.
    ms->matchdepth++;
    return s;
}

// Capture 0 of a pattern without captures is the whole match from s to e, so "%1" in a replacement
// works there while "%2" is an error.
void push_onecapture(match_state_t* ms, int i, const char* s, const char* e)
{
    if (i >= ms->level) {
        if (i == 0)                                                      // ms->level == 0, too
            lua_pushlstring(ms->L, s, static_cast<std::size_t>(e - s));  // add whole match
        else
            luaL_error(ms->L, "invalid capture index %%%d", i + 1);
        return;
    }
    const std::ptrdiff_t l = ms->capture[i].len;
    // A pattern such as "(a" matches up to its end with the capture still open; the fault shows
    // when the capture is read.
    if (l == cap_unfinished)
        luaL_error(ms->L, "unfinished capture");
    // Position captures come back as 1-based integers, not as strings.
    if (l == cap_position)
        lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
    else
        lua_pushlstring(ms->L, ms->capture[i].init, static_cast<std::size_t>(l));
}

// Null s means that the whole match is not wanted: find passes it because it has pushed the
// indices itself, and then a pattern without captures adds nothing.
int push_captures(match_state_t* ms, const char* s, const char* e)
{
    const int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
    // A C function is promised 20 free stack slots, and there can be 32 captures.
    luaL_checkstack(ms->L, nlevels, "too many captures");
    for (int i = 0; i < nlevels; i++)
        push_onecapture(ms, i, s, e);
    return nlevels;  // number of strings pushed
}

// strpbrk stops at a NUL, so the pattern is searched piece by piece: in "a\0b%" the second piece
// starts at 2 and holds the '%'. An empty pattern has no specials.
bool no_specials(const char* p, std::size_t l)
{
    std::size_t upto = 0;
    do {
        if (std::strpbrk(p + upto, specials))
            return false;                   // pattern has a special character
        upto += std::strlen(p + upto) + 1;  // may have more after \0
    } while (upto <= l);
    return true;
}

// Called once for a whole search; level is left to reprep_state, which must run before each
// match().
void prep_state(match_state_t* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp)
{
    ms->L = L;
    ms->matchdepth = max_match_depth;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->steps_left = limits::match_check_steps;
}

// Drops the captures of the last attempt. steps_left is kept, so attempts at many start positions
// add up to one count.
void reprep_state(match_state_t* ms)
{
    ms->level = 0;
}

int find_aux(lua_State* L, bool find)
{
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    // A start below 1 is moved to 1. One just past the last character is allowed, so an empty
    // pattern can match there: find("abc", "", 4) gives 4, 3.
    lua_Integer init = relative_position(luaL_optinteger(L, 3, 1), ls);
    if (init < 1) {
        init = 1;
    } else if (init > static_cast<lua_Integer>(ls) + 1) {  // start after string's end?
        lua_pushnil(L);                                    // cannot find anything
        return 1;
    }
    // explicit request or no special characters?
    if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
        // Searches the bytes from init on, NULs included. An empty pattern is found at init
        // itself, giving an end one below the start.
        const auto* s2 =
            static_cast<const char*>(::memmem(s + init - 1, ls - static_cast<std::size_t>(init) + 1, p, lp));
        if (s2 != nullptr) {
            lua_pushinteger(L, (s2 - s) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
            return 2;
        }
    } else {
        match_state_t ms;
        const char* s1 = s + init - 1;
        // A leading '^' is handled here and not by match(): it is cut off and a single start
        // position is tried.
        const bool anchor = (*p == '^');
        if (anchor) {
            p++;
            lp--;  // skip anchor character
        }
        prep_state(&ms, L, s, ls, p, lp);
        do {
            reprep_state(&ms);
            const char* res = match(&ms, s1, p);
            if (res != nullptr) {
                if (find) {
                    // s1 and res are 0-based with an exclusive end; Lua wants 1-based and
                    // inclusive, so "b+" in "abbc" gives s1 - s + 1 = 2 and res - s = 3.
                    lua_pushinteger(L, (s1 - s) + 1);  // start
                    lua_pushinteger(L, res - s);       // end
                    return push_captures(&ms, nullptr, nullptr) + 2;
                }
                return push_captures(&ms, s1, res);
            }
        } while (s1++ < ms.src_end && !anchor);
    }
    lua_pushnil(L);  // not found
    return 1;
}

int str_find(lua_State* L)
{
    return find_aux(L, true);
}

int str_match(lua_State* L)
{
    return find_aux(L, false);
}

// Lives in a userdata without a metatable, so it must stay free of anything that needs a
// destructor.
struct gmatch_state_t {
    const char* src;        // current position
    const char* p;          // pattern
    const char* lastmatch;  // end of last match
    match_state_t ms;
};

// One turn of the iterator: searches on from the saved position and returns the captures, or the
// whole match when there are none.
int gmatch_aux(lua_State* L)
{
    auto* gm = static_cast<gmatch_state_t*>(lua_touserdata(L, lua_upvalueindex(3)));
    // The iterator may be called from another coroutine than the one that made it; values and
    // errors must go to the caller's stack.
    gm->ms.L = L;
    for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
        reprep_state(&gm->ms);
        const char* e = match(&gm->ms, src, gm->p);
        // An empty match right where the last one ended is passed over. "a*" on "aab" gives "aa",
        // skips the empty match before 'b', and then gives the one at the end.
        if (e != nullptr && e != gm->lastmatch) {
            gm->src = gm->lastmatch = e;
            return push_captures(&gm->ms, src, e);
        }
    }
    return 0;  // not found
}

int str_gmatch(lua_State* L)
{
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    // Also fixes the order of the upvalues: subject, pattern, then the userdata, which gmatch_aux
    // expects as the third.
    lua_settop(L, 2);  // keep them on closure to avoid being collected
    auto* gm = static_cast<gmatch_state_t*>(lua_newuserdata(L, sizeof(gmatch_state_t)));
    prep_state(&gm->ms, L, s, ls, p, lp);
    gm->src = s;
    // A '^' is not cut off here, so in gmatch it stands for itself.
    gm->p = p;
    gm->lastmatch = nullptr;
    lua_pushcclosure(L, &gmatch_aux, 3);
    return 1;
}

// Expands a replacement string: %0 is the whole match, %1 to %9 are captures, and %% is a percent
// sign.
void add_s(match_state_t* ms, luaL_Buffer* b, const char* s, const char* e)
{
    std::size_t l = 0;
    lua_State* L = ms->L;
    const char* news = lua_tolstring(L, 3, &l);
    for (std::size_t i = 0; i < l; i++) {
        if (news[i] != esc) {
            luaL_addchar(b, news[i]);
            continue;
        }
        i++;  // skip ESC
        // A lone '%' at the end reads the terminating NUL, which is no digit, and so raises the
        // error.
        if (!std::isdigit(uchar(news[i]))) {
            if (news[i] != esc)
                luaL_error(L, "invalid use of '%c' in replacement string", esc);
            luaL_addchar(b, news[i]);
        } else if (news[i] == '0') {
            luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        } else {
            push_onecapture(ms, news[i] - '1', s, e);
            // luaL_addvalue takes one value from the top, and the buffer may keep its own slot
            // below it, so the original must go before the add.
            luaL_tolstring(L, -1, nullptr);  // if number, convert it to string
            lua_remove(L, -2);               // remove original value
            luaL_addvalue(b);                // add capture to accumulated result
        }
    }
}

// A function gets the captures as arguments and a table is indexed by the first capture, or by the
// whole match when there are none. Strings and numbers are handled by add_s, which writes to the
// buffer itself.
void add_value(match_state_t* ms, luaL_Buffer* b, const char* s, const char* e, int tr)
{
    lua_State* L = ms->L;
    switch (tr) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        const int n = push_captures(ms, s, e);
        // Called without a continuation, so the replacement function cannot yield.
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        push_onecapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default:  // LUA_TNUMBER or LUA_TSTRING
        add_s(ms, b, s, e);
        return;
    }
    if (!lua_toboolean(L, -1)) {  // nil or false?
        lua_pop(L, 1);
        // nil or false leaves the matched text as it was, though gsub still counts the match.
        lua_pushlstring(L, s, static_cast<std::size_t>(e - s));  // keep original text
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);  // add result to accumulator
}

int str_gsub(lua_State* L)
{
    std::size_t srcl = 0;
    std::size_t lp = 0;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    const char* lastmatch = nullptr;  // end of last match
    const int tr = lua_type(L, 3);    // replacement type
    // By default one more than the length, as a match can start at each character and at the end.
    // With 0 or less the loop does not run and the subject comes back unchanged.
    const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    const bool anchor = (*p == '^');
    lua_Integer n = 0;  // replacement count
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    luaL_Buffer b;
    // From here on the buffer may hold stack slots, so what is pushed must be popped or added
    // before the next write to it.
    luaL_buffinit(L, &b);
    if (anchor) {
        p++;
        lp--;  // skip anchor character
    }
    match_state_t ms;
    prep_state(&ms, L, src, srcl, p, lp);
    while (n < max_s) {
        reprep_state(&ms);
        const char* e = match(&ms, src, p);
        // For "%w*" on "abc" the first turn takes all three characters; the empty match then found
        // at the end equals lastmatch, so the loop ends with one replacement and not two.
        if (e != nullptr && e != lastmatch) {  // match?
            n++;
            add_value(&ms, &b, src, e, tr);  // add replacement to buffer
            src = lastmatch = e;
        } else if (src < ms.src_end) {  // otherwise, skip one character
            // No new match here: the character is copied and the search moves on, so each turn
            // either replaces, advances or ends.
            luaL_addchar(&b, *src++);
        } else {
            break;  // end of subject
        }
        if (anchor)
            break;
    }
    // Adds what is left when the count ran out or an anchored pattern had its one try.
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);  // number of substitutions
    return 2;
}

}  // namespace

// Must run after the standard string library is opened: without a "string" table nothing is
// replaced, and the library opened later would bring its own functions.
void open(lua_State* state)
{
    lua_getglobal(state, "string");
    if (lua_type(state, -1) == LUA_TTABLE) {
        const luaL_Reg functions[] = {{"find", &str_find},
                                      {"match", &str_match},
                                      {"gmatch", &str_gmatch},
                                      {"gsub", &str_gsub},
                                      {nullptr, nullptr}};
        luaL_setfuncs(state, functions, 0);
    }
    lua_pop(state, 1);
}

// The header names long long to stay free of the Lua headers; a different lua_Integer would change
// values silently.
static_assert(std::is_same_v<lua_Integer, long long>, "relative_position takes Lua's integers");

long long relative_position(long long pos, std::size_t len)
{
    if (pos >= 0)
        return pos;
    // Negating as unsigned is defined even for the smallest integer. With length 5, -3 gives 5 - 3
    // + 1 = 3, while -6 lies before the start and gives 0.
    if (0u - static_cast<std::size_t>(pos) > len)
        return 0;
    return static_cast<long long>(len) + pos + 1;
}

}  // namespace zx::lua::patterns

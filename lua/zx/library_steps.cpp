// Lua 5.3's string.rep, table functions and utf8.len (lstrlib.c, ltablib.c,
// lutf8lib.c, MIT licence, Copyright (C) 1994-2020 Lua.org, PUC-Rio), with
// the same results and error texts, and a look at the run limit every
// limits::match_check_steps elements or limits::library_step_bytes bytes.
// Without it, table.move({}, 1, math.maxinteger - 1, 1) or string.rep("", 1 << 62)
// loop in native code that no instruction count and no allocation ever reaches.
#include "lua/zx/library_steps.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "lua/zx/coroutine.hpp"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/zx/patterns.hpp"

namespace zx::lua::library_steps {
namespace {

// Counts elements; every match_check_steps of them asks the clock.
class steps_t {
public:
    explicit steps_t(lua_State* state) : state_(state) {}

    // Counts down, so that with 4,096 steps the first 4,095 calls cost one decrement and a
    // compare, and the next one refills left_ and looks at the clock.
    void step()
    {
        if (--left_ > 0)
            return;
        left_ = limits::match_check_steps;
        if (run_time_exceeded())
            raise_run_time_error(state_);
    }

    // Work on bytes: every library_step_bytes of them ask the clock.
    void bytes(std::size_t count)
    {
        // Pieces add up across calls, and what goes past the limit is dropped at the look: pieces
        // of 400 KiB ask at the third, with 1,200 KiB done.
        done_ += count;
        if (done_ < limits::library_step_bytes)
            return;
        done_ = 0;
        if (run_time_exceeded())
            raise_run_time_error(state_);
    }

private:
    lua_State* state_;
    int left_ = limits::match_check_steps;
    std::size_t done_ = 0;
};

// The string library's bound on a result it builds in one piece.
constexpr std::size_t max_size = INT_MAX;

int str_rep(lua_State* L)
{
    std::size_t l = 0;
    std::size_t lsep = 0;
    const char* s = luaL_checklstring(L, 1, &l);
    const lua_Integer n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // The first test catches a sum that wraps; the second divides instead of multiplying, so that
    // n itself cannot overflow. With n = 1 << 62 the quotient is 0 and one byte of text is too
    // much, while an empty text and separator pass and end at the test for a total of 0.
    if (l + lsep < l || l + lsep > max_size / static_cast<std::size_t>(n))
        return luaL_error(L, "resulting string too large");
    // There is one separator fewer than copies: "ab" three times with "," takes 3 * 2 + 2 * 1 = 8
    // bytes.
    const std::size_t total = static_cast<std::size_t>(n) * l + static_cast<std::size_t>(n - 1) * lsep;
    // Past this point l or lsep is above 0, and the division by unit below relies on that.
    if (total == 0) {
        lua_pushliteral(L, "");  // the library copies nothing n times
        return 1;
    }
    luaL_Buffer b;
    char* p = luaL_buffinitsize(L, &b, total);
    // One copy and its separator, then the result doubles itself in pieces
    // of at most library_step_bytes, each followed by a look at the clock.
    const std::size_t unit = l + lsep;
    std::memcpy(p, s, l);
    std::size_t filled = l;
    // For n = 1 total equals l, and the buffer has no room for a separator.
    if (total > l) {
        std::memcpy(p + l, sep, lsep);
        filled = unit;
    }
    // Whole copies while more follow, so that the result stays periodic.
    const std::size_t chunk = std::max(unit, limits::library_step_bytes / unit * unit);
    steps_t steps(L);
    while (filled < total) {
        // For "ab", "," and n = 3, filled goes from 3 to 6 and then to 8: the last piece is cut to
        // 2 bytes, which leaves out the trailing separator. A piece is never longer than filled,
        // so source and target do not overlap, as memcpy demands.
        const std::size_t piece = std::min({filled, chunk, total - filled});
        std::memcpy(p + filled, p, piece);
        filled += piece;
        steps.bytes(piece);
    }
    luaL_pushresultsize(&b, total);
    return 1;
}

// What an object must define to stand for a table.
constexpr int tab_r = 1;
constexpr int tab_w = 2;
constexpr int tab_l = 4;
constexpr int tab_rw = tab_r | tab_w;

// n is the distance from the top to the metatable once the key is pushed. The raw get replaces the
// key with the field, so each call leaves one more value on the stack for the caller to pop.
bool check_field(lua_State* L, const char* key, int n)
{
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

void check_table(lua_State* L, int arg, int what)
{
    if (lua_type(L, arg) == LUA_TTABLE)
        return;
    int n = 1;
    // n counts the metatable and the fields fetched so far: with all three flags it ends at 4, and
    // the pop clears them together. On the other branch the leftovers do not matter, because
    // luaL_checktype raises for an argument that is no table.
    if (lua_getmetatable(L, arg) && (!(what & tab_r) || check_field(L, "__index", ++n)) &&
        (!(what & tab_w) || check_field(L, "__newindex", ++n)) && (!(what & tab_l) || check_field(L, "__len", ++n)))
        lua_pop(L, n);
    else
        luaL_checktype(L, arg, LUA_TTABLE);
}

lua_Integer length_of(lua_State* L, int arg, int what)
{
    check_table(L, arg, what | tab_l);
    return luaL_len(L, arg);
}

int tinsert(lua_State* L)
{
    const lua_Integer e = length_of(L, 1, tab_rw) + 1;  // first empty element
    lua_Integer pos = e;
    switch (lua_gettop(L)) {
    case 2:
        break;
    case 3: {
        pos = luaL_checkinteger(L, 2);
        luaL_argcheck(L, 1 <= pos && pos <= e, 2, "position out of bounds");
        steps_t steps(L);
        // Goes from the top down so that no element is overwritten before it is read. Inserting at
        // 2 in a list of three copies 3 to 4 and 2 to 3, then the store after the switch fills 2
        // with the argument left on top of the stack.
        for (lua_Integer i = e; i > pos; i--) {
            steps.step();
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        break;
    }
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int tremove(lua_State* L)
{
    const lua_Integer size = length_of(L, 1, tab_rw);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    // A position equal to the size skips the check, which lets an empty list through with its
    // default position 0. size + 1 is accepted too; the loop then moves nothing and that slot is
    // set to nil.
    if (pos != size)
        luaL_argcheck(L, 1 <= pos && pos <= size + 1, 1, "position out of bounds");
    // The removed value stays on the stack beneath the balanced get and set pairs below, and is
    // what the function returns.
    lua_geti(L, 1, pos);
    steps_t steps(L);
    for (; pos < size; pos++) {
        steps.step();
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

int tmove(lua_State* L)
{
    const lua_Integer f = luaL_checkinteger(L, 2);
    const lua_Integer e = luaL_checkinteger(L, 3);
    const lua_Integer t = luaL_checkinteger(L, 4);
    const int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
    check_table(L, 1, tab_r);
    check_table(L, tt, tab_w);
    if (e >= f) {
        // Keeps n within an integer: f = 0 with e = LUA_MAXINTEGER would make one element more
        // than fits, while f = 1 with the same e still passes.
        luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
        const lua_Integer n = e - f + 1;
        // The last index written is t + n - 1; the test is arranged so that it does not overflow
        // itself.
        luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        steps_t steps(L);
        // Upwards where that cannot overwrite what is still to be read.
        if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < n; i++) {
                steps.step();
                lua_geti(L, 1, f + i);
                lua_seti(L, tt, t + i);
            }
        } else {
            // Overlap with the target above the source in one table: moving 1..3 to 2 copies 3 to
            // 4, 2 to 3 and 1 to 2. Upwards, element 1 would end up in every slot.
            for (lua_Integer i = n - 1; i >= 0; i--) {
                steps.step();
                lua_geti(L, 1, f + i);
                lua_seti(L, tt, t + i);
            }
        }
    }
    lua_pushvalue(L, tt);
    return 1;
}

void add_field(lua_State* L, luaL_Buffer* b, lua_Integer i)
{
    // luaL_addvalue takes the value from the top of the stack, so nothing may be pushed between
    // this read and the append. Numbers pass lua_isstring and are joined as text.
    lua_geti(L, 1, i);
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid value (%s) at index %d in table for 'concat'", luaL_typename(L, -1),
                   static_cast<int>(i));  // the library passes the integer for %d
    luaL_addvalue(b);
}

int tconcat(lua_State* L)
{
    lua_Integer last = length_of(L, 1, tab_r);
    std::size_t lsep = 0;
    const char* sep = luaL_optlstring(L, 2, "", &lsep);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    last = luaL_optinteger(L, 4, last);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    steps_t steps(L);
    // Stops before last, so that the final element gets no separator and i is not incremented past
    // last, even at LUA_MAXINTEGER. If i starts beyond last, neither this loop nor the test below
    // adds anything and the result is empty.
    for (; i < last; i++) {
        steps.step();
        add_field(L, &b, i);
        luaL_addlstring(&b, sep, lsep);
    }
    if (i == last)
        add_field(L, &b, i);
    luaL_pushresult(&b);
    return 1;
}

// The library's quicksort (Sedgewick), pivot choice included, so that an
// inconsistent order function meets the same errors.
using index_t = unsigned int;

// Arrays longer than this may take a randomised pivot.
constexpr index_t random_limit = 100u;

// Sums the words of the processor clock and the time with unsigned wrap-around. It only has to
// vary; a sum of 0 makes sort use the midpoint.
unsigned int randomize_pivot()
{
    const std::clock_t c = std::clock();
    const std::time_t t = std::time(nullptr);
    unsigned int buffer[(sizeof c + sizeof t) / sizeof(unsigned int)];
    std::memcpy(buffer, &c, sizeof c);
    std::memcpy(reinterpret_cast<char*>(buffer) + sizeof c, &t, sizeof t);
    unsigned int random = 0;
    for (const unsigned int word : buffer)
        random += word;
    return random;
}

// Pops two values: the top one goes to i, the one below it to j. Callers push in the order that
// makes this a swap.
void set2(lua_State* L, index_t i, index_t j)
{
    lua_seti(L, 1, i);
    lua_seti(L, 1, j);
}

// Relies on the stack tsort prepares: the array at index 1, the order function or nil at index 2,
// and the values being compared above them.
struct sorter_t {
    lua_State* L;
    steps_t steps;

    bool less(int a, int b)
    {
        steps.step();
        if (lua_isnil(L, 2))
            return lua_compare(L, a, b, LUA_OPLT);
        lua_pushvalue(L, 2);
        // The indexes count from the top, which has moved by one (the function) here and by two
        // for the next push. less(-1, -2) therefore copies from -2 and then from -4. A positive
        // index would break this.
        lua_pushvalue(L, a - 1);
        lua_pushvalue(L, b - 2);
        lua_call(L, 2, 1);
        const bool result = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return result;
    }

    // Expects the pivot's value on top of the stack and also stored at up - 1, with the element at
    // lo not greater than it. Returns the pivot's final index, with its stack copy consumed.
    index_t partition(index_t lo, index_t up)
    {
        index_t i = lo;
        index_t j = up - 1;
        for (;;) {
            while (lua_geti(L, 1, ++i), less(-1, -2)) {
                // The pivot itself sits at up - 1 and is not less than itself, so a consistent
                // order stops the scan there at the latest.
                if (i == up - 1)
                    luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            while (lua_geti(L, 1, --j), less(-3, -1)) {
                if (j < i)
                    luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            if (j < i) {
                // Drops a[j], leaving a[i] above the pivot: set2 then puts a[i] at up - 1 and the
                // pivot at i, between the two parts.
                lua_pop(L, 1);
                set2(L, up - 1, i);
                return i;
            }
            set2(L, i, j);
        }
    }

    // Picks from the middle half of the range: for 1 to 1001, r4 is 250 and the result lies in 251
    // to 750. A span below 4 would make the modulus 0; sort calls this only from random_limit up.
    static index_t choose_pivot(index_t lo, index_t up, unsigned int random)
    {
        const index_t r4 = (up - lo) / 4;
        return random % (r4 * 2) + (lo + r4);
    }

    void sort(index_t lo, index_t up, unsigned int random)
    {
        while (lo < up) {
            lua_geti(L, 1, lo);
            lua_geti(L, 1, up);
            // The first of three compares that put lo, the middle and up in order, so that the
            // ends bound the scans of partition.
            if (less(-1, -2))
                set2(L, lo, up);
            else
                lua_pop(L, 2);
            if (up - lo == 1)
                return;
            index_t p = up - lo < random_limit || random == 0 ? (lo + up) / 2 : choose_pivot(lo, up, random);
            lua_geti(L, 1, p);
            lua_geti(L, 1, lo);
            if (less(-2, -1)) {
                set2(L, p, lo);
            } else {
                lua_pop(L, 1);
                lua_geti(L, 1, up);
                if (less(-1, -2))
                    set2(L, p, up);
                else
                    lua_pop(L, 2);
            }
            if (up - lo == 2)
                return;
            // Swaps the pivot with the element at up - 1 and leaves the extra copy on the stack
            // for partition.
            lua_geti(L, 1, p);
            lua_pushvalue(L, -1);
            lua_geti(L, 1, up - 1);
            set2(L, p, up - 1);
            p = partition(lo, up);
            index_t n;
            // Recurses into the smaller part and loops on the larger, which keeps the depth of
            // native calls logarithmic in the length.
            if (p - lo < up - p) {
                sort(lo, p - 1, random);
                n = p - lo;
                lo = p + 1;
            } else {
                sort(p + 1, up, random);
                n = up - p;
                up = p - 1;
            }
            // A split this uneven, say a remaining span of 12,800 beside a part of 99, turns on
            // random pivots for the rounds that follow.
            if ((up - lo) / 128 > n)
                random = randomize_pivot();
        }
    }
};

int tsort(lua_State* L)
{
    const lua_Integer n = length_of(L, 1, tab_rw);
    if (n > 1) {
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2))
            luaL_checktype(L, 2, LUA_TFUNCTION);
        // Makes slot 2 exist, as nil when no function was given, and drops further arguments: less
        // looks there.
        lua_settop(L, 2);
        sorter_t sorter{L, steps_t(L)};
        sorter.sort(1, static_cast<index_t>(n), 0);
    }
    return 0;
}

constexpr unsigned int max_unicode = 0x10FFFF;

// Returns the start of the next character, or null for an invalid sequence. C3 A9 gives 0x29 from
// the second byte and 6 << 5 from the first, together 0xE9. limits holds, per count of
// continuation bytes, the largest value that is too small for that length; its first entry rejects
// a lone continuation byte.
const char* utf8_decode(const char* o)
{
    static const unsigned int limits[] = {0xFF, 0x7F, 0x7FF, 0xFFFF};
    const auto* s = reinterpret_cast<const unsigned char*>(o);
    unsigned int c = s[0];
    unsigned int res = 0;
    if (c >= 0x80) {
        int count = 0;
        while (c & 0x40) {
            // The NUL that ends a Lua string is no continuation byte, so a sequence cut off at the
            // end stops here.
            const unsigned int cc = s[++count];
            if ((cc & 0xC0) != 0x80)
                return nullptr;
            res = (res << 6) | (cc & 0x3F);
            c <<= 1;
        }
        res |= ((c & 0x7F) << (count * 5));
        // The count is tested first because limits has only four entries.
        if (count > 3 || res > max_unicode || res <= limits[count])
            return nullptr;
        s += count;
    }
    return reinterpret_cast<const char*>(s) + 1;
}

int utflen(lua_State* L)
{
    std::size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    lua_Integer posi = patterns::relative_position(luaL_optinteger(L, 2, 1), len);
    lua_Integer posj = patterns::relative_position(luaL_optinteger(L, 3, -1), len);
    // The decrements inside these two checks also turn the positions into offsets from 0, so the
    // loop depends on them. A start just past the last byte is allowed and counts 0 characters.
    luaL_argcheck(L, 1 <= posi && --posi <= static_cast<lua_Integer>(len), 2, "initial position out of string");
    luaL_argcheck(L, --posj < static_cast<lua_Integer>(len), 3, "final position out of string");
    lua_Integer n = 0;
    steps_t steps(L);
    while (posi <= posj) {
        const char* next = utf8_decode(s + posi);
        if (next == nullptr) {
            lua_pushnil(L);
            // Back to a position from 1, that of the first byte of the invalid sequence.
            lua_pushinteger(L, posi + 1);
            return 2;
        }
        steps.bytes(static_cast<std::size_t>(next - (s + posi)));
        posi = next - s;
        n++;
    }
    lua_pushinteger(L, n);
    return 1;
}

// Writes into the existing library table, so its other functions stay. A library that is not
// loaded is passed over, hence this has to run after the standard libraries are opened.
void replace(lua_State* state, const char* library, const luaL_Reg* functions)
{
    lua_getglobal(state, library);
    if (lua_type(state, -1) == LUA_TTABLE)
        luaL_setfuncs(state, functions, 0);
    lua_pop(state, 1);
}

}  // namespace

void open(lua_State* state)
{
    const luaL_Reg string_functions[] = {{"rep", &str_rep}, {nullptr, nullptr}};
    const luaL_Reg table_functions[] = {{"concat", &tconcat}, {"insert", &tinsert}, {"remove", &tremove},
                                        {"move", &tmove},     {"sort", &tsort},     {nullptr, nullptr}};
    const luaL_Reg utf8_functions[] = {{"len", &utflen}, {nullptr, nullptr}};
    replace(state, "string", string_functions);
    replace(state, "table", table_functions);
    replace(state, "utf8", utf8_functions);
}

}  // namespace zx::lua::library_steps

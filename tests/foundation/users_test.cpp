// Local users and the change of owner of directory trees.
#include "foundation/users.hpp"

#include "foundation/log_layer.hpp"
#include "foundation/zx/error.hpp"

#include "core_test_support.hpp"

#include "error.pb.h"
#include "local_user.pb.h"

#include <boost/filesystem/exception.hpp>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

zx::LocalUser local(std::optional<std::int64_t> uid, std::optional<std::string> name)
{
    zx::LocalUser user;
    if (uid)
        user.set_uid(*uid);
    if (name)
        user.set_name(*name);
    return user;
}

TEST(Users, UidWinsOverNameAndGroupIsLookedUpOnDemand)
{
    const uid_t me = ::getuid();
    const struct passwd* entry = ::getpwuid(me);
    ASSERT_NE(entry, nullptr);
    const gid_t group = entry->pw_gid;

    cf_user_t user = cf_resolve_user(local(me, std::string("no-such-user-ks")));
    EXPECT_EQ(user.uid, me);
    EXPECT_FALSE(user.has_gid);
    EXPECT_EQ(cf_user_to_string(user), std::to_string(me));
    EXPECT_EQ(cf_user_gid(user), group);
    EXPECT_TRUE(user.has_gid);
    EXPECT_EQ(cf_user_to_string(user), std::to_string(me) + ":" + std::to_string(group));

    const cf_user_t by_name = cf_resolve_user(local(std::nullopt, std::string(entry->pw_name)));
    EXPECT_EQ(by_name.uid, me);
    EXPECT_TRUE(by_name.has_gid);
    EXPECT_EQ(by_name.gid, group);
}

TEST(Users, LookUpFailures)
{
    struct row_t {
        const char* name;
        std::function<void()> run;
        const char* want;
    } rows[] = {
        {"unknown name", [] { cf_resolve_user(local(std::nullopt, std::string("no-such-user-ks"))); },
         "getpwnam(\"no-such-user-ks\"): No such user"},
        {"absent name", [] { cf_resolve_user(zx::LocalUser()); }, "getpwnam(\"\"): No such user"},
        {"unknown uid",
         [] {
             cf_user_t user;
             user.uid = 3999999;
             cf_user_gid(user);
         },
         "getpwuid(3999999): No user with such uid"},
    };
    for (const auto& row : rows) {
        try {
            row.run();
            ADD_FAILURE() << row.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.want) << row.name;
        }
    }
}

TEST(Users, UidIsTakenAs32Bits)
{
    EXPECT_EQ(cf_resolve_user(local((std::int64_t{1} << 32) + 5, std::nullopt)).uid, 5u);
}

TEST(TakeOwnership, RefusesWhatIsNoDirectory)
{
    ks::test::temp_dir_t dir;
    const std::string file = dir.file("f");
    std::ofstream(file) << "x";
    ::symlink(dir.path().c_str(), dir.file("link").c_str());
    cf_user_t user;
    user.uid = ::getuid();
    struct row_t {
        const char* name;
        std::string path;
        boost::system::error_code want;
    } rows[] = {
        {"regular file", file, cf_make_error_code(zx::EC_NOT_A_DIRECTORY)},
        {"missing", dir.file("missing"), {ENOENT, boost::system::system_category()}},
        {"link to a directory", dir.file("link"), cf_make_error_code(zx::EC_NOT_A_DIRECTORY)},
    };
    for (const auto& row : rows) {
        try {
            cf_take_ownership(user, row.path);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(e.code(), row.want) << row.name << ": " << e.what();
            EXPECT_EQ(e.path1().string(), row.path) << row.name;
        }
    }
}

// The tree: top/{a, sub/{b}, link -> outside, fifo}; outside/{c}.
struct tree_t {
    ks::test::temp_dir_t dir;
    std::string top = dir.file("top"), outside = dir.file("outside");
    tree_t()
    {
        ::mkdir(top.c_str(), 0700);
        ::mkdir((top + "/sub").c_str(), 0700);
        ::mkdir(outside.c_str(), 0700);
        std::ofstream(top + "/a") << "a";
        std::ofstream(top + "/sub/b") << "b";
        std::ofstream(outside + "/c") << "c";
        ::symlink(outside.c_str(), (top + "/link").c_str());
        ::mkfifo((top + "/fifo").c_str(), 0600);
    }
};

uid_t owner_of(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(TakeOwnership, OwnedTreeChangesNothingAndLogsNothing)
{
    tree_t tree;
    const auto r = ks::test::run_in_child([&] {
        cf_set_log(cf_make_console_log());
        cf_user_t user;
        user.uid = ::getuid();
        user.gid = ::getgid();
        user.has_gid = true;
        cf_take_ownership(user, tree.top);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(TakeOwnership, ChangesDirectoriesAndFilesButNotLinksOrWhatTheyPointTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners to another user needs root";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    tree_t tree;
    const auto r = ks::test::run_in_child([&] {
        cf_set_log(cf_make_console_log());
        cf_user_t user = cf_resolve_user(local(std::nullopt, std::string("nobody")));
        cf_take_ownership(user, tree.top);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* entry : {"", "/a", "/sub", "/sub/b"})
        EXPECT_EQ(owner_of(tree.top + entry), nobody->pw_uid) << entry;
    for (const std::string& kept : {tree.top + "/link", tree.top + "/fifo", tree.outside, tree.outside + "/c"})
        EXPECT_EQ(owner_of(kept), 0u) << kept;
    // The top directory is changed last.
    const std::string last = "Debug: Ownership taken: \"" + tree.top + "\"\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_NE(r.err.find("Debug: Ownership taken: \"" + tree.top + "/sub/b\"\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("link"), std::string::npos) << r.err;

    // A second run finds everything in place.
    const auto again = ks::test::run_in_child([&] {
        cf_set_log(cf_make_console_log());
        cf_user_t user = cf_resolve_user(local(std::nullopt, std::string("nobody")));
        cf_take_ownership(user, tree.top);
    });
    EXPECT_EQ(again.err, "");
}

}  // namespace

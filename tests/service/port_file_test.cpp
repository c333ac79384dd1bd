// The port file and the secret key file, on real files in a private folder.
#include "service/port_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "service/options.h"
#include "tests/support/temp_dir.h"

namespace sonavel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Reads the mode with lstat, so a symbolic link reports its own bits rather than its target's. The
// 07777 mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned Mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(PortFile, ReplacesPlantedLinksInsteadOfFollowingThem) {
  // Each case plants symbolic links to the victim before the write: at the port file's final name,
  // at its PATH.tmp sibling, at both, or at neither.
  const struct {
    std::string name;
    std::vector<std::string> links;  // names in the folder that point to the victim
  } cases[] = {
      {"no link", {}},
      {"a link at PATH.tmp", {"port.tmp"}},
      {"a link at PATH", {"port"}},
      {"both", {"port", "port.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path victim = dir.Path() / "victim";
    WriteFile(victim, "precious\n");
    for (const std::string& link : c.links) fs::create_symlink(victim, dir.Path() / link);
    const service::Result<void> written =
        service::WritePortFile((dir.Path() / "port").string(), 40123);
    ASSERT_TRUE(written) << written.Error().message;
    // The victim keeping its contents shows that no planted link was written through.
    EXPECT_EQ(ReadFile(victim), "precious\n");
    // The port file ends up a regular file, holding the port and a newline, readable and writable
    // only by its owner.
    EXPECT_FALSE(fs::is_symlink(dir.Path() / "port"));
    EXPECT_EQ(ReadFile(dir.Path() / "port"), "40123\n");
    EXPECT_EQ(Mode(dir.Path() / "port"), 0600u);
    // Nothing else was left behind.
    std::vector<std::string> want = {"port", "victim"};
    // A link planted at PATH.tmp is expected to stay in the folder, while a link at PATH is
    // replaced, so only those cases list a third name.
    if (std::find(c.links.begin(), c.links.end(), "port.tmp") != c.links.end()) {
      want = {"port", "port.tmp", "victim"};
    }
    EXPECT_EQ(dir.Files(), want);

    // Removal deletes the regular port file, never the victim a link once pointed to.
    EXPECT_TRUE(service::RemovePortFile((dir.Path() / "port").string()));
    EXPECT_FALSE(fs::exists(dir.Path() / "port"));
    EXPECT_EQ(ReadFile(victim), "precious\n");
  }
}

// With the parent folder missing, the write fails with a "cannot create" message and the temporary
// folder stays empty, so no half-written file remains.
TEST(PortFile, AFolderItCannotWriteLeavesNothing) {
  TempDir dir;
  const service::Result<void> written =
      service::WritePortFile((dir.Path() / "missing" / "port").string(), 1);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.Error().message, HasSubstr("cannot create"));
  EXPECT_THAT(dir.Files(), IsEmpty());
}

TEST(SecretKeyFile, TakesThirtyTwoLettersAndDigitsAndNothingElse) {
  const std::string key = "Ab3dE6gH9kLm2nP4qR7sT1uV5wX8yZ0a";
  const std::string bad =
      "the secret key file FILE must hold 32 letters and digits (a newline after them allowed) "
      "and nothing else";
  // Two cases are exactly 32 bytes and still fail: "not ASCII" is 30 key bytes plus a two-byte
  // character, and "a zero byte" is 31 plus NUL. So content is checked byte by byte, not by length
  // alone. Only one trailing LF is allowed, not CR LF or two LFs.
  const struct {
    std::string name;
    std::string content;
    std::string want;  // the key, or the error with FILE for the path
  } cases[] = {
      {"key and newline", key + "\n", key},
      {"key alone", key, key},
      {"empty", "", bad},
      {"31", key.substr(1), bad},
      {"33", key + "a", bad},
      {"CR LF", key + "\r\n", bad},
      {"two newlines", key + "\n\n", bad},
      {"a space", " " + key.substr(1), bad},
      {"a second line", key + "\n" + key + "\n", bad},
      {"not ASCII", key.substr(2) + "\xC3\xA4", bad},
      {"a zero byte", key.substr(1) + std::string(1, '\0'), bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.Path() / "secret";
    WriteFile(file, c.content);
    const service::Result<std::string> read = service::ReadSecretKeyFile(file.string());
    // A want equal to the key marks the success cases; every other want is the error template.
    if (c.want == key) {
      ASSERT_TRUE(read) << read.Error().message;
      EXPECT_EQ(*read, key);
    } else {
      ASSERT_FALSE(read);
      std::string want = c.want;
      // Puts the real path in place of the first "FILE", which is four characters long. The
      // template holds it once, and the lowercase "file" does not match.
      want.replace(want.find("FILE"), 4, file.string());
      EXPECT_EQ(read.Error().message, want);
    }
  }
}

TEST(SecretKeyFile, RefusesLinksFoldersAndOtherKindsOfFile) {
  TempDir dir;
  const fs::path real = dir.Path() / "real";
  WriteFile(real, "Ab3dE6gH9kLm2nP4qR7sT1uV5wX8yZ0a\n");
  fs::create_symlink(real, dir.Path() / "link");
  fs::create_directory(dir.Path() / "folder");
  // A folder reached through a link: whoever may change the link's folder
  // could point the service at another file of the same name.
  fs::create_directory(dir.Path() / "elsewhere");
  WriteFile(dir.Path() / "elsewhere" / "secret", "Ab3dE6gH9kLm2nP4qR7sT1uV5wX8yZ0a\n");
  fs::create_directory_symlink(dir.Path() / "elsewhere", dir.Path() / "linked-folder");
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would wait
  // forever; the case also checks that a refusal comes back.
  ASSERT_EQ(mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  // The missing file's message ends with the system's error text. The linked-folder case reaches a
  // regular file whose parent folder is a symbolic link.
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"link", "the secret key file " + (dir.Path() / "link").string() + " is a symbolic link"},
      {"folder",
       "the secret key file " + (dir.Path() / "folder").string() + " is not a regular file"},
      {"fifo", "the secret key file " + (dir.Path() / "fifo").string() + " is not a regular file"},
      {"missing", "cannot open the secret key file " + (dir.Path() / "missing").string() +
                      ": No such file or directory"},
      {"linked-folder/secret", "the secret key file " +
                                   (dir.Path() / "linked-folder" / "secret").string() +
                                   " lies below a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const service::Result<std::string> read =
        service::ReadSecretKeyFile((dir.Path() / c.name).string());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.Error().message, c.want);
  }

  // The same where a system call filter answers ENOSYS for openat2, as
  // systemd's @system-service set does in the service's unit: the file is
  // then opened a folder at a time, with the same refusals. The filter is
  // this thread's alone.
  std::thread filtered([&] {
    // Classic BPF: load the system call number from seccomp_data. If it equals SYS_openat2, fall
    // through to the ENOSYS return; otherwise jump one rule ahead to allow the call.
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The program length is the number of rules in the array.
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    // Installing a filter without CAP_SYS_ADMIN requires no_new_privs to be set first. An
    // installed filter cannot be removed, so it lives in a thread that ends at join.
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    // Calls openat2 directly to prove the filter is in force, so the cases below really take the
    // folder-at-a-time path. An ASSERT here returns only from the lambda, but the failure is still
    // recorded for the test.
    ASSERT_EQ(syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0), -1);
    ASSERT_EQ(errno, ENOSYS);
    for (const auto& c : cases) {
      SCOPED_TRACE("without openat2: " + c.name);
      const service::Result<std::string> read =
          service::ReadSecretKeyFile((dir.Path() / c.name).string());
      ASSERT_FALSE(read);
      EXPECT_EQ(read.Error().message, c.want);
    }
    // Without openat2, a valid key in a plain regular file is still read.
    const service::Result<std::string> read = service::ReadSecretKeyFile(real.string());
    ASSERT_TRUE(read) << read.Error().message;
    EXPECT_EQ(*read, "Ab3dE6gH9kLm2nP4qR7sT1uV5wX8yZ0a");
  });
  filtered.join();
}

TEST(SecretKeyFile, IsAnOptionThatExcludesTheKeyOnTheCommandLine) {
  const std::vector<std::string> tls = {"--cert", "c.pem", "--key", "k.pem"};
  std::vector<std::string> args = tls;
  args.insert(args.end(), {"--secret-key-file", "/etc/sonavel/secret"});
  // The separate-value form stores the path in secretKeyFile.
  const service::Result<service::CommandLine> line = service::ParseCommandLine(args);
  ASSERT_TRUE(line) << line.Error().message;
  EXPECT_EQ(line->secretKeyFile, "/etc/sonavel/secret");

  // Both orders and both option forms get the same refusal, so the check does not depend on which
  // option comes first.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--secret-key", "S", "--secret-key-file", "F"},
        std::vector<std::string>{"--secret-key-file=F", "--secret-key=S"}}) {
    std::vector<std::string> both = tls;
    both.insert(both.end(), extra.begin(), extra.end());
    const service::Result<service::CommandLine> refused = service::ParseCommandLine(both);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Error().message, "--secret-key and --secret-key-file exclude each other");
  }
  std::vector<std::string> empty = tls;
  // An equals sign with nothing after it counts as no file name.
  empty.insert(empty.end(), {"--secret-key-file="});
  const service::Result<service::CommandLine> refused = service::ParseCommandLine(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().message, "--secret-key-file needs a file name");
}

}  // namespace
}  // namespace sonavel::test

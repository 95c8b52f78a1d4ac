// Helpers shared by the test programs: fixture files in a fresh directory,
// whole-file reads and writes, and run-ending paths run in a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

// TOLVANE_ASAN: defined in a build with the address sanitizer, whose shadow
// memory no limit of address space leaves room for.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ASAN 1
#endif
#endif

namespace support {

// Fails at the first element whose bit pattern differs from the reference's.
// With nan_matches_nan any NaN matches any NaN: x86 gives the product of two
// NaNs the NaN of its first operand, and a compiler may order a product's
// operands either way, so the sign of a NaN says nothing about the order of
// the arithmetic, and nothing reads it (every NaN is written as "NaN").
inline void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                             const std::string& what, bool nan_matches_nan = false) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (nan_matches_nan && std::isnan(got[k]) && std::isnan(want[k])) continue;
    if (std::bit_cast<std::uint64_t>(got[k]) != std::bit_cast<std::uint64_t>(want[k])) {
      ADD_FAILURE() << what << ": element " << k << " is " << got[k] << ", reference " << want[k];
      return;
    }
  }
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// A name pattern for mkstemp or mkdtemp in the temporary folder, which honours
// TMPDIR: the tests must not assume that /tmp is writable.
inline std::string temp_pattern(std::string_view stem) {
  return (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Flags raised earlier in the test process would add the floating-point note
// to a child's standard error.
inline void clear_fp_flags() {
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() & ~0x3fu);  // also the denormal-operand flag
#endif
}

// Each test gets a fresh directory for its files, removed afterwards.
class temp_dir_test : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = temp_pattern("tolvane-test");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
};

// Runs body in a child process with its standard output sent to a file,
// expects the exit status and standard error to match the pattern, and returns
// what the child wrote on standard output.
inline std::string child_stdout(const std::function<void()>& body, int status,
                                const std::string& err_pattern) {
  const std::string cap =
      (std::filesystem::temp_directory_path() / ("tolvane-stdout-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove(cap);
  EXPECT_EXIT(
      {
        int fd = ::open(cap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
        clear_fp_flags();
        body();
      },
      testing::ExitedWithCode(status), err_pattern);
  std::string out = slurp(cap);
  std::filesystem::remove(cap);
  return out;
}

// What a program run as a process left: its standard output and error, and
// its exit status (-1 when a signal ended it).
struct result {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs bin with the arguments in a child whose standard input is /dev/null
// and whose standard output and error go to files; set_up, when given, runs
// in the child just before the program starts (a limit, a closed stream).
inline result run_program(const char* bin, const std::vector<std::string>& args,
                          const std::function<void()>& set_up = {}) {
  EXPECT_NE(bin, nullptr);
  if (bin == nullptr) return {};
  std::string out_t = temp_pattern("tolvane-out");
  std::string err_t = temp_pattern("tolvane-err");
  const int out_fd = ::mkstemp(out_t.data());
  const int err_fd = ::mkstemp(err_t.data());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (set_up) set_up();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(out_fd);
  ::close(err_fd);
  result r{slurp(out_t), slurp(err_t), WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1};
  ::unlink(out_t.c_str());
  ::unlink(err_t.c_str());
  return r;
}

}  // namespace support

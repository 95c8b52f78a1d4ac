// Helpers shared by the test programs: fixture files in a fresh directory,
// whole-file reads and writes, and run-ending paths run in a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfenv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace support {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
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

}  // namespace support

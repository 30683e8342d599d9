/*
 * Drives BufferedFile_t against real files and compares what reaches the disk, or comes back from
 * it, with bytes made by the tests themselves. The fixture gives each test its own directory and
 * gathers reported assertions and debug output, so a test can demand silence as well as a report.
 * Write tests look at the file size before Close to see when buffered bytes leave the object, and
 * later reread the whole file. Read tests repeat the same file over many buffer sizes, because the
 * result must not depend on where a buffer ends. Scrambled input is produced here by XOR with a
 * repeated key, independently of the class.
 */
#include "win32support/bufferedfile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "assertcollector.h"
#include "debugoutput.h"
#include "platform/oserror.h"
#include "platform/registry.h"
#include "testenv.h"
#include "win32support/usererrorsupport.h"

namespace {

// Expected failures are written as error codes and converted at run time, so the tests depend on
// no literal status numbers. An errno value takes one more step, through its Win32 equivalent.
status_t StatusOfError(uint32 error) { return ConvertCertainErrorToStatus(error); }
status_t StatusOfErrno(int error_number) { return ConvertCertainErrorToStatus(Win32ErrorFromErrno(error_number)); }

const char* const cKeySetting = "Software\\Corvanta\\Harpwise\\SCRAMBLEKEY";

// Gives -1 if stat fails, which keeps a missing file apart from an empty one. Bytes still held in
// a BufferedFile_t buffer do not count here.
int64_t SizeOnDisk(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (int64_t)info.st_size : -1;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. The data may
// contain zero bytes and line ends.
std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = (char)(random() & 0xFF);
  return bytes;
}

// XORs each byte with the key byte at its position modulo the key length: with a 3-byte key, byte
// 7 uses key[1]. XOR undoes itself, so the same call also unscrambles. The key must not be empty,
// as the modulo would then divide by zero.
std::string Scramble(const std::string& plain, const std::string& key) {
  std::string out = plain;
  for (size_t p = 0; p < out.size(); ++p) out[p] = (char)(out[p] ^ key[p % key.size()]);
  return out;
}

class BufferedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so it goes on counting across the tests of one process and no test sees files left
    // by an earlier one.
    static int counter = 0;
    m_dir = testenv::MakeSubdir("bufferedfile" + std::to_string(++counter));
  }
  // Runs after every test, so that a key stored by the settings test cannot change the default key
  // the scrambled-file test relies on.
  void TearDown() override { RegDeleteKey(eREG_machine, cKeySetting); }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  // Every line of the file and the status that ended the reading.
  static std::vector<std::string> ReadLines(BufferedFile_t& file, int32& final_status, int32 capacity = 256) {
    std::vector<std::string> lines;
    std::vector<char> line((size_t)capacity);
    for (;;) {
      int32 length = file.ReadLine(line.data(), capacity);
      if (length < 0) {
        // A negative length is a status, for the end of the file as well as for an error; the
        // caller has to check which one it got.
        final_status = length;
        return lines;
      }
      // Built from the returned length, not from the terminator, so a zero byte inside a line
      // would be kept.
      lines.emplace_back(line.data(), (size_t)length);
      // Gives up after 101 lines, so a reader that never reports the end cannot hang the test.
      // final_status then keeps the value the caller set.
      if (lines.size() > 100) return lines;
    }
  }

  std::string m_dir;
  // Collects the assertions reported while a test runs; an empty list at the end shows that normal
  // use triggered none.
  testenv::AssertCollector m_asserts;
  testenv::DebugOutputCapture m_debug_output;
};

// ---- Writing ------------------------------------------------------------------

TEST_F(BufferedFileTest, SmallWritesReachTheFileInWholeBuffers) {
  const std::string path = Path("log.txt");
  const std::string data = RandomBytes(5000, 1);
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  EXPECT_STREQ(file.Name(), path.c_str());
  for (size_t at = 0; at < data.size(); at += 100) ASSERT_EQ(file.Write(data.data() + at, 100), eSTAT_ok);
  // 5000 bytes arrive in pieces of 100. The 41st piece overfills the 4096-byte buffer, which is
  // written whole, and the other 904 bytes wait for Close.
  EXPECT_EQ(SizeOnDisk(path), 4096);
  // FileSize counts what has been written out, not the 904 bytes still in the buffer.
  EXPECT_EQ(file.FileSize(), 4096u);
  EXPECT_EQ(file.Close(), eSTAT_ok);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Name(), nullptr);
  EXPECT_EQ(testenv::ReadFile(path), data);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(BufferedFileTest, WritesLargerThanTheBuffer) {
  struct Case_t {
    const char* name;
    std::vector<int32> pieces;
    int64_t on_disk_before_close;
  };
  // In the second case 3996 bytes top up the buffer behind the first 100, those 4096 go out, and
  // the remaining 6004 follow directly: 10100 on disk. The third case shows that a buffer that is
  // exactly full is not written until more bytes come or the file is closed.
  const Case_t cases[] = {
      {"into an empty buffer: straight to the file", {10000}, 10000},
      {"behind buffered bytes: the buffer is filled first", {100, 10000}, 10100},
      {"exactly one buffer", {4096}, 0},
      {"after a full buffer", {4096, 5000}, 9096},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("big.bin");
    std::string expected;
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
    // Each piece gets its own seed, so pieces written in the wrong order would not compare equal.
    uint32_t seed = 10;
    for (int32 piece : c.pieces) {
      std::string bytes = RandomBytes((size_t)piece, seed++);
      ASSERT_EQ(file.Write(bytes.data(), piece), eSTAT_ok);
      expected += bytes;
    }
    EXPECT_EQ(SizeOnDisk(path), c.on_disk_before_close);
    EXPECT_EQ(file.Close(), eSTAT_ok);
    EXPECT_EQ(testenv::ReadFile(path), expected);
  }
}

TEST_F(BufferedFileTest, PrintfRendersAndCutsOverlongText) {
  const std::string path = Path("printf.txt");
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  EXPECT_EQ(file.Printf("%s=%d, 0x%04X\n", "value", -12, 0xBEEFu), eSTAT_ok);
  std::string long_text(20000, 'x');
  EXPECT_EQ(file.Printf("%s", long_text.c_str()), eSTAT_ok);
  EXPECT_EQ(file.Close(), eSTAT_ok);
  // Overlong text is cut to 16383 characters, leaving room for the terminator in the rendering
  // buffer. The call still returns eSTAT_ok; only the assertion reports the loss.
  EXPECT_EQ(testenv::ReadFile(path), "value=-12, 0xBEEF\n" + std::string(16383, 'x'));
  ASSERT_EQ(m_asserts.count(), 1u);
  // This is the source text of the assertion expression, so rewording the condition in Printf
  // means changing this line too.
  EXPECT_EQ(m_asserts.texts()[0], "rendered_string[sizeof(rendered_string)-1] == 0");
}

TEST_F(BufferedFileTest, WriteModeReplacesAnExistingFile) {
  const std::string path = Path("old.txt");
  // The old text is longer than the new one, so its tail would show up after "new" if Open did not
  // truncate the file.
  testenv::WriteFile(path, "old contents that are longer");
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  ASSERT_EQ(file.Write("new", 3), eSTAT_ok);
  ASSERT_EQ(file.Close(), eSTAT_ok);
  EXPECT_EQ(testenv::ReadFile(path), "new");
}

// The process may not grow files past 2000 bytes: the write fails with EFBIG
// and the file stays failed.
TEST_F(BufferedFileTest, FailedWriteSticks) {
  const std::string path = Path("limited.bin");
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  ASSERT_EQ(file.Write("head", 4), eSTAT_ok);

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // EFBIG instead.
  void (*saved_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered; the hard limit stays, which lets an unprivileged process raise
  // the soft one again below.
  limited.rlim_cur = 2000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string big = RandomBytes(5000, 3);
  status_t first = file.Write(big.data(), (int32)big.size());  // fills the buffer, writes it: fails
  // Both results are only stored here and checked after the limit and the handler are restored, so
  // no early return from a test macro can leave them in force.
  status_t flush = file.Flush();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  // The call that hits the error returns its real cause. Every later call gets the general
  // ERROR_IO_DEVICE, since the object remembers only that it failed.
  EXPECT_EQ(first, StatusOfErrno(EFBIG));
  EXPECT_EQ(flush, StatusOfError(ERROR_IO_DEVICE));
  EXPECT_EQ(file.Write("more", 4), StatusOfError(ERROR_IO_DEVICE));
  EXPECT_EQ(file.Printf("%d", 1), StatusOfError(ERROR_IO_DEVICE));
  EXPECT_EQ(file.Close(), eSTAT_ok);  // closes without flushing
  EXPECT_FALSE(file.IsOpen());
  // Flush, the second Write and Printf each ran into the failed state, which makes at least three
  // reports.
  EXPECT_GE(m_asserts.count("!m_error"), 3u);
  // An upper bound, not an exact size, because the system may write part of the buffer, up to the
  // limit, before it refuses the rest.
  EXPECT_LE(SizeOnDisk(path), 2000);

  // The object can be used again.
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  // Succeeds only if Open has cleared the sticky error of the previous use.
  EXPECT_EQ(file.Write("ok", 2), eSTAT_ok);
  EXPECT_EQ(file.Close(), eSTAT_ok);
  EXPECT_EQ(testenv::ReadFile(path), "ok");
}

TEST_F(BufferedFileTest, DestructorClosesAFileLeftOpenWithoutLosingData) {
  const std::string path = Path("left.txt");
  {
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
    ASSERT_EQ(file.Write("unfinished", 10), eSTAT_ok);
  }
  EXPECT_EQ(testenv::ReadFile(path), "unfinished");
  // Leaving a write file to the destructor counts as misuse: the data is still flushed, but a
  // missing Close is reported because m_name is still set.
  ASSERT_FALSE(m_asserts.texts().empty());
  EXPECT_EQ(m_asserts.texts()[0], "!m_name");

  // A read file closes without a report.
  m_asserts.clear();
  {
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);
  }
  EXPECT_TRUE(m_asserts.texts().empty());
}

// ---- Background writes ------------------------------------------------------------

TEST_F(BufferedFileTest, BackgroundWritesGiveTheSameBytesAsSynchronousOnes) {
  std::mt19937 random(5);
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    // Seven in ten pieces have 1 to 100 bytes, two have 100 to 399, one has 300 to 1199. With a
    // 256-byte buffer this mixes pieces that share a buffer with pieces larger than the whole
    // buffer.
    const uint32_t kind = random() % 10;
    size_t size = kind < 7 ? 1 + random() % 100 : (kind < 9 ? 100 + random() % 300 : 300 + random() % 900);
    pieces.push_back(RandomBytes(size, (uint32_t)i));
    expected += pieces.back();
  }
  struct Case_t {
    const char* name;
    bool asynch;
    int32 buffer;
    // The fill level from which a background write may start: 1 starts almost at once, 255 of 256
    // only when the buffer is nearly full.
    int32 waterline;
  };
  const Case_t cases[] = {
      {"synchronous", false, 256, 128},
      {"background from half the buffer", true, 256, 128},
      {"background from one byte", true, 256, 1},
      {"background almost full", true, 256, 255},
      {"background, large buffer", true, 65536, 32768},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("asynch.bin");
    BufferedFile_t file(c.buffer, c.asynch, c.waterline, BufferedFile_t::cINFINITE);
    ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
    for (size_t i = 0; i < pieces.size(); ++i) {
      ASSERT_EQ(file.Write(pieces[i].data(), (int32)pieces[i].size()), eSTAT_ok);
      // Flushes after pieces 500, 1000, 1500 and 2000, so a flush has to cope with background
      // writing in progress, and the last one comes right before Close.
      if (i % 500 == 499) {
        ASSERT_EQ(file.Flush(), eSTAT_ok);
      }
    }
    EXPECT_EQ(file.Close(), eSTAT_ok);
    EXPECT_EQ(testenv::ReadFile(path), expected);
  }
  EXPECT_TRUE(m_asserts.texts().empty());
}

// ---- Continuation files -------------------------------------------------------

TEST_F(BufferedFileTest, RollOverContinuesInNumberedFiles) {
  const std::string path = Path("x.txt");
  const std::string a = RandomBytes(600, 1), b = RandomBytes(300, 2), c = RandomBytes(500, 3),
                    d = RandomBytes(700, 4);
  BufferedFile_t file;
  // The lowered limit lets a few hundred bytes trigger the change to a continuation file.
  file.SetMaxFileSizeForTest(1000);
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  ASSERT_EQ(file.Write(a.data(), 600), eSTAT_ok);
  // The limit is compared with bytes already written out, so a must be on disk to count as 600.
  ASSERT_EQ(file.Flush(), eSTAT_ok);
  ASSERT_EQ(file.Write(b.data(), 300), eSTAT_ok);  // buffered; 600 written
  ASSERT_EQ(file.Write(c.data(), 500), eSTAT_ok);  // 600 + 500 > 1000: the old file is completed first
  // The name changes within the Write that would cross the limit, and the suffix is added to the
  // full old name, extension included.
  EXPECT_STREQ(file.Name(), (path + ".PART002.TXT").c_str());
  ASSERT_EQ(file.Flush(), eSTAT_ok);
  // The count starts again at zero in the new file, so only c is in it. The next write crosses the
  // limit again with 500 + 700 = 1200.
  EXPECT_EQ(file.FileSize(), 500u);
  ASSERT_EQ(file.Write(d.data(), 700), eSTAT_ok);
  EXPECT_STREQ(file.Name(), (path + ".PART003.TXT").c_str());
  ASSERT_EQ(file.Close(), eSTAT_ok);

  // A write is not split between files: the first one ends at 900 bytes, although 100 more would
  // have fitted.
  EXPECT_EQ(testenv::ReadFile(path), a + b);
  EXPECT_EQ(testenv::ReadFile(path + ".PART002.TXT"), c);
  EXPECT_EQ(testenv::ReadFile(path + ".PART003.TXT"), d);
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(BufferedFileTest, RollOverNamesAndExistingContinuations) {
  struct Case_t {
    const char* name;
    const char* open_as;
    std::vector<std::string> existing;
    const char* continues_as;
  };
  // A name that already ends in .PART, three digits and .TXT, in upper case, has its number
  // raised. Any other name gets .PART002.TXT appended. In both cases numbers whose files exist are
  // passed over.
  const Case_t cases[] = {
      {"plain name", "x.txt", {}, "x.txt.PART002.TXT"},
      {"part name goes on counting", "x.txt.PART007.TXT", {}, "x.txt.PART008.TXT"},
      {"existing PART002 is skipped", "x.txt", {"x.txt.PART002.TXT"}, "x.txt.PART003.TXT"},
      {"several existing are skipped", "y.log", {"y.log.PART002.TXT", "y.log.PART003.TXT"}, "y.log.PART004.TXT"},
      {"lower-case part is no part name", "z.PART002.txt", {}, "z.PART002.txt.PART002.TXT"},
      {"non-digits are no part number", "w.PARTabc.TXT", {}, "w.PARTabc.TXT.PART002.TXT"},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the table is the case index, which gives roll0, roll1 and so
    // on. It needs c to be a reference to the element, not a copy.
    const std::string dir = testenv::MakeSubdir("roll" + std::to_string(&c - cases));
    // Each existing file holds its own name, so the check at the end notices if one was
    // overwritten or swapped.
    for (const std::string& name : c.existing) testenv::WriteFile(dir + "/" + name, "keep " + name);
    BufferedFile_t file;
    // Ten bytes fill the file exactly without a change; the single byte that follows makes 11 and
    // opens the continuation.
    file.SetMaxFileSizeForTest(10);
    ASSERT_EQ(file.Open((dir + "/" + c.open_as).c_str(), eFM_write), eSTAT_ok);
    ASSERT_EQ(file.Write("0123456789", 10), eSTAT_ok);
    ASSERT_EQ(file.Flush(), eSTAT_ok);
    ASSERT_EQ(file.Write("A", 1), eSTAT_ok);
    EXPECT_STREQ(file.Name(), (dir + "/" + c.continues_as).c_str());
    ASSERT_EQ(file.Close(), eSTAT_ok);
    EXPECT_EQ(testenv::ReadFile(dir + "/" + c.open_as), "0123456789");
    EXPECT_EQ(testenv::ReadFile(dir + "/" + c.continues_as), "A");
    for (const std::string& name : c.existing) EXPECT_EQ(testenv::ReadFile(dir + "/" + name), "keep " + name);
  }
}

TEST_F(BufferedFileTest, RollOverWithBackgroundWrites) {
  const std::string path = Path("bg.txt");
  BufferedFile_t file(256, true, 128, BufferedFile_t::cINFINITE);
  file.SetMaxFileSizeForTest(4000);
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Sizes run from 1 to 97 and start over, 14304 bytes in all, so with a limit of 4000 several
    // continuation files are needed.
    std::string piece = RandomBytes(1 + i % 97, (uint32_t)i);
    ASSERT_EQ(file.Write(piece.data(), (int32)piece.size()), eSTAT_ok);
    expected += piece;
  }
  ASSERT_EQ(file.Close(), eSTAT_ok);
  std::string all = testenv::ReadFile(path);
  // Buffered bytes are not counted when the limit is tested, so a file may exceed 4000 by up to
  // one buffer of 256 bytes.
  EXPECT_LE(all.size(), 4000u + 256u);
  // Collects the parts in order until a number is missing. The padding gives 002 for 2 and 010 for
  // 10, and is right up to part 99.
  for (int part = 2; testenv::FileExists(path + ".PART" + (part < 10 ? "00" : "0") + std::to_string(part) + ".TXT");
       ++part) {
    all += testenv::ReadFile(path + ".PART" + (part < 10 ? "00" : "0") + std::to_string(part) + ".TXT");
  }
  EXPECT_TRUE(testenv::FileExists(path + ".PART002.TXT"));
  EXPECT_EQ(all, expected);
}

// ---- Reading ------------------------------------------------------------------

TEST_F(BufferedFileTest, ReadHandsOutTheFileInAnyPieces) {
  const std::string path = Path("data.bin");
  const std::string data = RandomBytes(1000, 9);
  testenv::WriteFile(path, data);
  // The sizes cover a refill for every byte, a buffer that holds exactly the file, and one that is
  // larger. The pieces likewise range from one byte to more than the file has.
  for (int32 buffer : {1, 7, 64, 1000, 4096}) {
    for (int32 piece : {1, 13, 999, 5000}) {
      SCOPED_TRACE(std::to_string(buffer) + "/" + std::to_string(piece));
      BufferedFile_t file(buffer);
      ASSERT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);
      std::string got;
      std::vector<char> block((size_t)piece);
      for (;;) {
        int32 n = file.Read(block.data(), piece);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(block.data(), (size_t)n);
      }
      EXPECT_EQ(got, data);
      // The end of the file is a lasting state: another Read gives 0 again, not an error.
      EXPECT_EQ(file.Read(block.data(), piece), 0);
      EXPECT_EQ(file.Close(), eSTAT_ok);
    }
  }
}

TEST_F(BufferedFileTest, PeekShowsTheNextBytesWithoutTakingThem) {
  const std::string path = Path("peek.bin");
  const std::string data = RandomBytes(1000, 11);
  const std::string key = "\x5A\xC3\x17";
  for (bool scrambled : {false, true}) {
    testenv::WriteFile(path, scrambled ? Scramble(data, key) : data);
    for (int32 buffer : {1, 64, 4096}) {
      SCOPED_TRACE(std::to_string(scrambled) + "/" + std::to_string(buffer));
      BufferedFile_t file(buffer);
      ASSERT_EQ(file.Open(path.c_str(), eFM_read, scrambled ? "5A C3 17" : nullptr), eSTAT_ok);
      const uint8* head = nullptr;
      int32 n = file.Peek(&head);
      // Peek offers at most one buffer, or what the file still has if that is less.
      ASSERT_EQ(n, std::min<int32>(buffer, 1000));
      EXPECT_EQ(std::string((const char*)head, (size_t)n), data.substr(0, (size_t)n));
      // After a partial read the rest of the buffer moves up and is topped up.
      std::vector<char> block(7);
      ASSERT_EQ(file.Read(block.data(), 7), 7);
      n = file.Peek(&head);
      // With a 64-byte buffer, 57 bytes are left after the read and 7 more are fetched, so Peek
      // offers 64 again. The 4096-byte buffer holds the whole file and shows the remaining 993.
      ASSERT_EQ(n, std::min<int32>(buffer, 993));
      // In the scrambled case byte 7 needs key[1], so this fails if the key position follows the
      // buffer start instead of the file position.
      EXPECT_EQ(std::string((const char*)head, (size_t)n), data.substr(7, (size_t)n));
      // What was looked at is read again.
      std::string got(block.data(), 7);
      std::vector<char> rest(2000);
      for (;;) {
        const int32 got_now = file.Read(rest.data(), 2000);
        ASSERT_GE(got_now, 0);
        if (got_now == 0) break;
        got.append(rest.data(), (size_t)got_now);
      }
      EXPECT_EQ(got, data);
      EXPECT_EQ(file.Peek(&head), 0);
      EXPECT_EQ(file.Close(), eSTAT_ok);
    }
  }
}

TEST_F(BufferedFileTest, ReadLineSplitsAtEveryLineEndWhateverTheBufferSize) {
  struct Case_t {
    const char* text;
    std::vector<std::string> lines;
  };
  // CR LF together, a lone CR and a lone LF each end one line. In "a\r\r\nb\n\r" the first CR ends
  // "a", CR LF ends an empty line, LF ends "b" and the last CR ends another empty line. Text after
  // the last line end is a line too, but nothing after it is not.
  const Case_t cases[] = {
      {"ab\r\ncd\nef", {"ab", "cd", "ef"}},
      {"ab\rcd\n", {"ab", "cd"}},
      {"\n\n", {"", ""}},
      {"abc", {"abc"}},
      {"ab\r", {"ab"}},
      {"a\r\r\nb\n\r", {"a", "", "b", ""}},
      {"", {}},
      {"one\r\n\r\ntwo\r\n", {"one", "", "two"}},
  };
  for (const Case_t& c : cases) {
    // Small buffers split CR from LF: with 3 bytes, "ab\r" is one fill and the LF starts the next,
    // where it must not count as a second line end.
    for (int32 buffer = 1; buffer <= 9; ++buffer) {
      SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " buffer " + std::to_string(buffer));
      const std::string path = Path("lines.txt");
      testenv::WriteFile(path, c.text);
      BufferedFile_t file(buffer);
      ASSERT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);
      int32 final_status = 0;
      EXPECT_EQ(ReadLines(file, final_status), c.lines);
      EXPECT_EQ(final_status, StatusOfError(ERROR_HANDLE_EOF));
      EXPECT_EQ(file.Close(), eSTAT_ok);
    }
  }
}

TEST_F(BufferedFileTest, ReadLineNeedsRoomForTheTerminator) {
  const std::string path = Path("cap.txt");
  testenv::WriteFile(path, "abc\n\n");
  {
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);
    char line[8];
    memset(line, '#', sizeof line);
    // "abc" needs 4 bytes with its terminator, so a capacity of 3 is refused.
    EXPECT_EQ(file.ReadLine(line, 3), StatusOfError(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(line[3], '#');  // nothing written past the capacity
  }
  {
    BufferedFile_t file;
    ASSERT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);
    char line[4];
    // The returned length leaves out the terminator, so 3 characters exactly fill a capacity of 4.
    EXPECT_EQ(file.ReadLine(line, 4), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(file.ReadLine(line, 1), 0);  // an empty line fits in 1
    EXPECT_EQ(file.ReadLine(line, 4), StatusOfError(ERROR_HANDLE_EOF));
  }
}

TEST_F(BufferedFileTest, ScrambledFileReadsTheSameWhateverTheBufferSize) {
  const std::string key = GetScrambleKeyBytes();
  // Holds as long as no key is stored in the settings, since the default key has 19 bytes.
  ASSERT_EQ(key.size(), 19u);
  std::string plain = "first line\r\nsecond line\n" + RandomBytes(500, 4) + "\nlast";
  const std::string path = Path("scrambled.bin");
  testenv::WriteFile(path, Scramble(plain, key));
  const std::string key_text = GetScrambleKeyText();
  // The sizes lie below, at and above the key length, so the key starts over at many different
  // places within a buffer.
  for (int32 buffer = 1; buffer <= 64; ++buffer) {
    SCOPED_TRACE(buffer);
    BufferedFile_t file(buffer);
    ASSERT_EQ(file.Open(path.c_str(), eFM_read, key_text.c_str()), eSTAT_ok);
    char line[64];
    ASSERT_EQ(file.ReadLine(line, sizeof line), 10);
    EXPECT_STREQ(line, "first line");
    ASSERT_EQ(file.ReadLine(line, sizeof line), 11);
    EXPECT_STREQ(line, "second line");
    std::string rest(plain.size(), '\0');
    int32 n = file.Read(rest.data(), (int32)rest.size());
    ASSERT_GE(n, 0);
    rest.resize((size_t)n);
    // The two lines take 12 bytes each with their line ends, so the remainder starts at 24. Read
    // must carry on with the key exactly where ReadLine stopped.
    EXPECT_EQ(rest, plain.substr(24));
  }
}

TEST_F(BufferedFileTest, KeyTextForms) {
  struct Case_t {
    const char* text;
    std::string key;  // the bytes that apply (up to the first zero byte)
  };
  // The 0x prefix is optional, digits may be upper or lower case, a single digit is a whole byte,
  // and blanks, tabs and line feeds separate.
  const Case_t cases[] = {
      {"0x5A", "\x5A"},
      {"0x5a 0XC3\t1\nff", "\x5A\xC3\x01\xFF"},
      {"  7f  ", "\x7F"},
      {"0x11 0x00 0x22", "\x11"},
      {"0x00 0x22", ""},  // no bytes before the zero: nothing to apply
  };
  const std::string plain = RandomBytes(300, 8);
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Path("k.bin");
    // Scramble cannot take an empty key, so the file stays plain, and Open has to hand it out
    // unchanged.
    testenv::WriteFile(path, c.key.empty() ? plain : Scramble(plain, c.key));
    BufferedFile_t file(16);
    ASSERT_EQ(file.Open(path.c_str(), eFM_read, c.text), eSTAT_ok);
    std::string got(400, '\0');
    int32 n = file.Read(got.data(), 400);
    ASSERT_EQ(n, 300);
    got.resize(300);
    EXPECT_EQ(got, plain);
  }
}

TEST_F(BufferedFileTest, KeyTextThatDoesNotParseLeavesTheObjectClosed) {
  // 256 numbers are the most a key text may have; this one has one too many, while just_enough
  // below is accepted.
  std::string too_many;
  for (int i = 0; i < 257; ++i) too_many += "1 ";
  std::string just_enough;
  for (int i = 0; i < 256; ++i) just_enough += "1 ";
  const std::string path = Path("plain.txt");
  testenv::WriteFile(path, "text\n");
  // An empty text is refused, unlike a null one, which means no key. The others fail on a
  // non-hexadecimal digit, a value above 0xFF, a misplaced x, or a comma, which is no separator
  // here.
  for (const std::string& bad : {std::string(""), std::string("   "), std::string("zz"), std::string("0x100"),
                                 std::string("1x2"), std::string("0xx1"), std::string("0x5A,0x11"), too_many}) {
    SCOPED_TRACE(bad);
    BufferedFile_t file;
    EXPECT_EQ(file.Open(path.c_str(), eFM_read, bad.c_str()), eSTAT_unknown_error);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Name(), nullptr);
    EXPECT_EQ(file.Open(path.c_str(), eFM_read), eSTAT_ok);  // closed: opens again without a report
    EXPECT_EQ(file.Close(), eSTAT_ok);
  }
  BufferedFile_t file;
  EXPECT_EQ(file.Open(path.c_str(), eFM_read, just_enough.c_str()), eSTAT_ok);
  EXPECT_TRUE(m_asserts.texts().empty());

  // Write mode: the existing file is left as it was.
  BufferedFile_t writer;
  // The key text has to be checked before the file is opened for writing, because opening it would
  // already discard the old contents.
  EXPECT_EQ(writer.Open(path.c_str(), eFM_write, "zz"), eSTAT_unknown_error);
  EXPECT_EQ(testenv::ReadFile(path), "text\n");
}

// ---- Opening --------------------------------------------------------------------

TEST_F(BufferedFileTest, OpenRefusesWhatIsNoRegularFile) {
  // A plain open of a FIFO waits for the other end, for writing as well as reading, so an Open
  // that did the same would hang here.
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case_t {
    std::string path;
    FileMode_t mode;
    status_t expected;
  };
  const Case_t cases[] = {
      {m_dir, eFM_write, eSTAT_not_regular_file},
      {m_dir, eFM_read, eSTAT_not_regular_file},
      {m_dir + "/", eFM_write, eSTAT_not_regular_file},
      {fifo, eFM_read, eSTAT_not_regular_file},  // without waiting for a writer
      {fifo, eFM_write, eSTAT_not_regular_file},
      {"/dev/null", eFM_write, eSTAT_not_regular_file},
      {Path("missing.txt"), eFM_read, StatusOfError(ERROR_FILE_NOT_FOUND)},
      {Path("no/such/folder.txt"), eFM_write, StatusOfErrno(ENOENT)},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.path + (c.mode == eFM_write ? " write" : " read"));
    BufferedFile_t file;
    EXPECT_EQ(file.Open(c.path.c_str(), c.mode), c.expected);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Name(), nullptr);
  }
  EXPECT_NE(StatusText(eSTAT_not_regular_file).find("Not a regular file"), std::string::npos);
  // These refusals are ordinary results given by status only; assertions are kept for misuse of
  // the object.
  EXPECT_TRUE(m_asserts.texts().empty());
}

TEST_F(BufferedFileTest, MisuseIsRefusedWithoutLosingData) {
  const std::string path = Path("misuse.txt");
  BufferedFile_t file;
  ASSERT_EQ(file.Open(path.c_str(), eFM_write), eSTAT_ok);
  ASSERT_EQ(file.Write("kept", 4), eSTAT_ok);
  char buffer[8];
  EXPECT_EQ(file.Read(buffer, sizeof buffer), StatusOfError(ERROR_ACCESS_DENIED));
  EXPECT_EQ(file.ReadLine(buffer, sizeof buffer), StatusOfError(ERROR_ACCESS_DENIED));
  // Opening again while open: reported and refused; the open file goes on.
  EXPECT_EQ(file.Open(Path("other.txt").c_str(), eFM_write), eSTAT_unknown_error);
  EXPECT_FALSE(m_asserts.texts().empty());
  EXPECT_STREQ(file.Name(), path.c_str());
  ASSERT_EQ(file.Close(), eSTAT_ok);
  EXPECT_EQ(testenv::ReadFile(path), "kept");
  // The second Open is refused before it touches the disk, so no empty file is left behind.
  EXPECT_FALSE(testenv::FileExists(Path("other.txt")));

  BufferedFile_t reader;
  ASSERT_EQ(reader.Open(path.c_str(), eFM_read), eSTAT_ok);
  EXPECT_EQ(reader.Write("x", 1), StatusOfError(ERROR_ACCESS_DENIED));
  // There is nothing to write in read mode, so Flush succeeds and does not disturb the reading
  // position.
  EXPECT_EQ(reader.Flush(), eSTAT_ok);
  ASSERT_EQ(reader.Read(buffer, sizeof buffer), 4);
  EXPECT_EQ(reader.Close(), eSTAT_ok);
  EXPECT_EQ(testenv::ReadFile(path), "kept");
}

// ---- The scramble key setting -------------------------------------------------------

TEST_F(BufferedFileTest, ScrambleKeyComesFromTheSettingWithOurDefault) {
  RegDeleteKey(eREG_machine, cKeySetting);
  const std::string default_text = GetScrambleKeyText();
  const std::string default_bytes = GetScrambleKeyBytes();
  EXPECT_EQ(default_bytes.size(), 19u);
  // Key bytes end at the first zero, so a zero in the default key would shorten it.
  EXPECT_EQ(default_bytes.find('\0'), std::string::npos);
  EXPECT_EQ(default_text.rfind("0x5A ", 0), 0u);

  struct Case_t {
    const char* setting;
    // True if the setting yields at least one key byte; otherwise text and bytes both fall back to
    // the default. "0x00 0x01" parses, but has nothing before its zero.
    bool usable;
    std::string bytes;
  };
  const Case_t cases[] = {
      {"0x01 0x02 0xFE", true, "\x01\x02\xFE"},
      {"a5", true, "\xA5"},
      {"0x01 0x00 0x03", true, "\x01"},
      {"not a key", false, ""},
      {"", false, ""},
      {"0x00 0x01", false, ""},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.setting);
    // Drops the messages of the previous case, which would otherwise be taken for a complaint
    // about this one.
    m_debug_output.clear();
    ASSERT_TRUE(success(RegSetString(eREG_machine, cKeySetting, "", c.setting)));
    if (c.usable) {
      // The text comes back as it was stored, even where the bytes stop early: "0x01 0x00 0x03"
      // gives the single byte 1.
      EXPECT_EQ(GetScrambleKeyText(), c.setting);
      EXPECT_EQ(GetScrambleKeyBytes(), c.bytes);
      EXPECT_EQ(m_debug_output.text().find("SCRAMBLEKEY"), std::string::npos);
    } else {
      EXPECT_EQ(GetScrambleKeyText(), default_text);
      EXPECT_EQ(GetScrambleKeyBytes(), default_bytes);
      EXPECT_NE(m_debug_output.text().find("SCRAMBLEKEY"), std::string::npos);
    }
  }
}

}  // namespace

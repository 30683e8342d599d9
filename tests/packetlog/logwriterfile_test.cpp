// The packet log file: owner-only files, whole records, roll-over into
// numbered continuation files that never replace an existing file, and the
// roll-over size setting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "assertcollector.h"
#include "btclientserver/btlogwriterfile.h"
#include "packetlogtest.h"
#include "platform/registry.h"

using namespace packetlogtest;

namespace {

// Runs the log file writer against real files and compares their contents with the text an
// in-memory writer makes of the same packet. A writer is opened, given packets and closed; tests
// that need a small roll-over size or a late file number set it before opening. Roll-over happens
// between records, so each file is expected to hold whole records. After a failure the writer
// keeps its status, which later writes and the close return. The last test covers how the size
// setting is read.
class LogWriterFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadShippedHCIDefinitions(); }
  // The size limit is a global that some tests change and that a writer copies when it is
  // constructed, so it is put back before each test.
  void SetUp() override { g_max_log_file_size = cDefaultMaxLogFileSize; }

  std::string dir = testenv::MakeSubdir("logs");
  Packet reset{0x1001, Hex("03 0C 00")};

  static mode_t Mode(const std::string& path) {
    struct stat info {};
    // A file that cannot be examined yields 0, which never equals the expected 0600, so a missing
    // file fails the check. The mask below drops the file type and keeps the permission and
    // special bits.
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }
  static std::string Record(const BTTransportPacket_t& packet) {
    // A fresh writer for each call keeps the result to this one record, so its length can also
    // serve to work out roll-over sizes.
    StringWriter writer;
    return writer.Write(packet);
  }
};

TEST_F(LogWriterFileTest, FilesAreCreatedOrEmptiedForTheOwnerOnly) {
  const std::string fresh = dir + "/fresh.txt";
  const std::string existing = dir + "/existing.txt";
  testenv::WriteFile(existing, "old content");
  // The mode passed when opening a file applies only if the file is created. Starting from 0644
  // shows that an existing file is also narrowed to its owner.
  ASSERT_EQ(0, chmod(existing.c_str(), 0644));
  for (const std::string& path : {fresh, existing}) {
    SCOPED_TRACE(path);
    BTLogWriterFile_t writer;
    ASSERT_EQ(0, writer.Open(path.c_str()));
    EXPECT_EQ(0600u, Mode(path));
    EXPECT_EQ(0, writer.WritePacket(&reset.record));
    EXPECT_EQ(0, writer.Close());
    EXPECT_EQ(Record(reset.record), testenv::ReadFile(path));
  }
}

TEST_F(LogWriterFileTest, OpenFailsInAFolderThatDoesNotExist) {
  BTLogWriterFile_t writer;
  EXPECT_FALSE(success(writer.Open((dir + "/missing/log.txt").c_str())));
  EXPECT_FALSE(success(writer.FileStatus()));
  EXPECT_FALSE(testenv::FileExists(dir + "/missing"));
}

// The number goes before the last '.' of the file name, or at the end if the name has none. Only
// the part after the last '/' is searched, and the largest 32-bit number must appear with all its
// digits.
TEST_F(LogWriterFileTest, ContinuationNames) {
  struct Case {
    const char* path;
    uint32 number;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"capture.txt", 2, "capture_2.txt"},
      {"/logs/capture.txt", 3, "/logs/capture_3.txt"},
      {"/logs/capture", 2, "/logs/capture_2"},
      {"/logs/trace.tar.gz", 2, "/logs/trace.tar_2.gz"},
      // A '.' in a folder name is not the file's.
      {"/home/me/.cache/capture", 2, "/home/me/.cache/capture_2"},
      {"/data.d/capture.log", 4294967295u, "/data.d/capture_4294967295.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, BTLogWriterFile_t::ContinuationName(c.path, c.number));
}

TEST_F(LogWriterFileTest, RollsOverBetweenRecordsIntoNumberedFiles) {
  const std::string path = dir + "/capture.txt";
  const std::string record = Record(reset.record);
  BTLogWriterFile_t writer;
  // Past 1.5 records the next record starts a new file: two records a file.
  writer.SetRollOverSizeForTest((uint32)(record.size() * 3 / 2));
  ASSERT_EQ(0, writer.Open(path.c_str()));
  // With R as the record length the limit is 1.5 R. After one record the file holds R, so the
  // second joins it; at 2 R the limit is passed and the third opens a new file. Five records
  // therefore split 2, 2, 1, and no fourth file appears.
  for (int i = 0; i < 5; i++) ASSERT_EQ(0, writer.WritePacket(&reset.record)) << i;
  EXPECT_EQ(dir + "/capture_3.txt", writer.CurrentFileName());
  EXPECT_EQ(0, writer.Close());

  EXPECT_EQ(record + record, testenv::ReadFile(path));
  EXPECT_EQ(record + record, testenv::ReadFile(dir + "/capture_2.txt"));
  EXPECT_EQ(record, testenv::ReadFile(dir + "/capture_3.txt"));
  EXPECT_EQ(0600u, Mode(dir + "/capture_2.txt"));
  EXPECT_FALSE(testenv::FileExists(dir + "/capture_4.txt"));
}

TEST_F(LogWriterFileTest, DoesNotRollOverBelowTheSize) {
  BTLogWriterFile_t writer;
  EXPECT_EQ(cDefaultMaxLogFileSize, writer.RollOverSize());
  g_max_log_file_size = 3000000000u;
  // Constructed only after the global changed, because the size is taken at construction.
  // 3000000000 is beyond the signed 32-bit range, so a signed comparison would see a negative
  // limit and roll over at once.
  BTLogWriterFile_t large;
  EXPECT_EQ(3000000000u, large.RollOverSize()) << "a writer takes the size in force at its creation";
  const std::string path = dir + "/big.txt";
  ASSERT_EQ(0, large.Open(path.c_str()));
  for (int i = 0; i < 100; i++) ASSERT_EQ(0, large.WritePacket(&reset.record));
  EXPECT_EQ(path, large.CurrentFileName());
  EXPECT_EQ(0, large.Close());
}

TEST_F(LogWriterFileTest, ContinuationNeverReplacesAnExistingFile) {
  const std::string path = dir + "/capture";
  testenv::WriteFile(dir + "/capture_2", "someone else's file");
  const std::string record = Record(reset.record);
  BTLogWriterFile_t writer;
  // One byte is less than any record, so each record after the first needs a new file. The name
  // with 2 is taken and is skipped, which puts the second and third records under 3 and 4.
  writer.SetRollOverSizeForTest(1);
  ASSERT_EQ(0, writer.Open(path.c_str()));
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, writer.WritePacket(&reset.record));
  EXPECT_EQ(0, writer.Close());
  EXPECT_EQ("someone else's file", testenv::ReadFile(dir + "/capture_2"));
  EXPECT_EQ(record, testenv::ReadFile(path));
  EXPECT_EQ(record, testenv::ReadFile(dir + "/capture_3"));
  EXPECT_EQ(record, testenv::ReadFile(dir + "/capture_4"));
}

TEST_F(LogWriterFileTest, NumbersArePast127AndStopAtThe32BitEnd) {
  const std::string path = dir + "/capture.txt";
  BTLogWriterFile_t writer;
  writer.SetRollOverSizeForTest(1);
  // The first record goes into the opened file and the second uses up the last number. Counting on
  // would wrap to 0, which is why the third write must fail and no file numbered 0 may exist.
  writer.SetNextFileNumberForTest(4294967295u);
  ASSERT_EQ(0, writer.Open(path.c_str()));
  ASSERT_EQ(0, writer.WritePacket(&reset.record));
  ASSERT_EQ(0, writer.WritePacket(&reset.record));
  EXPECT_EQ(dir + "/capture_4294967295.txt", writer.CurrentFileName());
  // No number is left: the next record fails instead of reusing a name.
  EXPECT_FALSE(success(writer.WritePacket(&reset.record)));
  EXPECT_FALSE(testenv::FileExists(dir + "/capture_0.txt"));
  writer.Close();
}

TEST_F(LogWriterFileTest, RollOverIntoAFolderThatIsGoneFailsTheNextRecord) {
  const std::string folder = testenv::MakeSubdir("vanishing");
  const std::string path = folder + "/capture.txt";
  BTLogWriterFile_t writer;
  writer.SetRollOverSizeForTest(1);
  ASSERT_EQ(0, writer.Open(path.c_str()));
  ASSERT_EQ(0, writer.WritePacket(&reset.record));
  // An unlinked file stays usable through its open descriptor, so removing it does not itself
  // break the writer. The next write fails because the continuation file cannot be created in the
  // removed folder.
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, rmdir(folder.c_str()));
  const status_t status = writer.WritePacket(&reset.record);
  EXPECT_FALSE(success(status));
  EXPECT_EQ(status, writer.FileStatus());
  // The owner must stop: a further write is refused (and reported).
  testenv::AssertCollector asserts;
  // The collector has to exist before this call, since the refused write raises an assertion. The
  // first failure's status is returned again, not a new one.
  EXPECT_EQ(status, writer.WritePacket(&reset.record));
  EXPECT_TRUE(asserts.contains("success(m_file_status_in_decode)"));
  EXPECT_EQ(status, writer.Close());
}

TEST_F(LogWriterFileTest, LongInformationTextIsWrittenWhole) {
  const std::string text(40000, 't');
  // The terminating zero is part of the packet's bytes but must not show up in the file, where the
  // closing quote follows the last letter directly.
  Packet info(0x0200, Ascii(text + '\0'));
  const std::string path = dir + "/info.txt";
  testenv::AssertCollector asserts;
  BTLogWriterFile_t writer;
  ASSERT_EQ(0, writer.Open(path.c_str()));
  ASSERT_EQ(0, writer.WritePacket(&info.record));
  ASSERT_EQ(0, writer.Close());
  EXPECT_NE(std::string::npos, testenv::ReadFile(path).find("Info-Log \"" + text + "\"\r\n"));
  EXPECT_EQ(0u, asserts.count());
}

TEST_F(LogWriterFileTest, RollOverSizeSetting) {
  struct Case {
    const char* value;  // null: no setting
    uint32 expected;
  };
  // 4000000000 is the largest size accepted. 4000000001 would still fit in 32 bits but is refused
  // by that limit, and the twenty-digit value does not even fit in 64 bits. Refused values give
  // the default and are not clamped to the limit.
  const std::vector<Case> cases = {
      {nullptr, cDefaultMaxLogFileSize}, {"3000000000", 3000000000u}, {"1", 1},
      {"4000000000", 4000000000u},       {"4000000001", cDefaultMaxLogFileSize},
      {"0", cDefaultMaxLogFileSize},     {"12abc", cDefaultMaxLogFileSize},
      {"", cDefaultMaxLogFileSize},      {"-5", cDefaultMaxLogFileSize},
      {"99999999999999999999", cDefaultMaxLogFileSize},
  };
  const char* key = "Software\\Corvanta\\Harpwise\\MaxLogFileSize";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // Deleting the key first keeps the previous case's value from being read, and it is what makes
    // the null case a missing setting.
    RegDeleteKey(eREG_machine, key);
    if (c.value != nullptr) {
      ASSERT_EQ(0, RegSetString(eREG_machine, key, "", c.value));
    }
    g_max_log_file_size = cDefaultMaxLogFileSize;
    LoadMaxLogFileSizeSetting();
    EXPECT_EQ(c.expected, g_max_log_file_size.load());
  }
}

}  // namespace

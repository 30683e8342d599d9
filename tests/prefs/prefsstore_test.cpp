// The preference store: defaults of a fresh store, the blob round trip, the
// version marker, refused blobs, the per-transport patterns and the lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "prefs/btprefs.h"
#include "assertcollector.h"

namespace {

// Runs BTPrefs_t against one registry key that SetUp clears before each test, so a test meets only
// what it stored itself. Values travel in two ways: through setters and Save into a second store
// that calls Load, or as blobs built by hand with DataContainer_t and either written to the
// registry or passed to LoadFromBytes. Several setters also change a default shared by other
// transports, so the order of calls inside a test is part of what it checks. Tests that need no
// stored state skip Load and work on an empty store in memory.
constexpr const char* kKey = "Software\\Corvanta\\Harpwise";

// Writes a blob as the store holds it.
void StoreBlob(const void* data, uint32 size) {
  // A failing ASSERT returns from this helper only, not from the test that called it, and works
  // here because the function returns void. The key is created again first, since SetUp has
  // deleted it.
  ASSERT_TRUE(success(RegCreateKey(eREG_user, kKey)));
  ASSERT_TRUE(success(RegSetDWORD(eREG_user, kKey, "PrefsSize", size)));
  // The size goes in as a value of its own beside the bytes, as Save leaves it. A caller must pass
  // the true length, because the two are written separately.
  ASSERT_TRUE(success(RegSetBinary(eREG_user, kKey, "Prefs", data, size)));
}

// GoogleTest makes a new fixture object for each test, but the registry outlives it. What keeps
// the tests apart is therefore the deletion in SetUp, not the fixture's lifetime.
class PrefsStoreTest : public ::testing::Test {
 protected:
  // The result is not checked: before anything has been stored there may be no key to delete, and
  // that is a valid start.
  void SetUp() override { RegDeleteKey(eREG_user, kKey); }
};

TEST_F(PrefsStoreTest, AFreshStoreReadsEveryDefault) {
  BTPrefs_t p;
  p.Load();
  // A size of 0 after Load means that no default was written into the container. The values
  // expected below are thus supplied by the getters when they find no item.
  EXPECT_EQ(0, p.DataSize()) << "nothing stored: nothing in memory";
  EXPECT_EQ((std::vector<std::string>{"usb0", "com1@115200", "com2@115200", "sdio0"}), p.UsedTransports());
  std::vector<uint32> rates;
  for (int32 i = 0; i < p.CountBaudRates(); ++i) rates.push_back(p.GetBaudRate(i));
  // The order is not simply by size: 115200 down to 19200 come first, and the faster rates from
  // 4000000 down to 230400 follow them.
  EXPECT_EQ((std::vector<uint32>{115200, 57600, 38400, 19200, 4000000, 3000000, 2000000, 1500000, 921600, 460800,
                                 230400}),
            rates);

  // The per-transport rows use this identifier. Nothing has been set for it or for another
  // transport, so each getter has to fall through to its built-in default.
  const char* t = "usb0";
  // Flags, bytes and wider integers are all widened to long long, so that one table and one loop
  // can check getters of different return types.
  struct Case {
    const char* what;
    long long got;
    long long want;
  } cases[] = {
      {"log window open", p.GetLogWindowOpen(), 0},
      {"log details", p.GetLogWindowDetails(), 1},
      {"log to debug output", p.GetLogToDebugOutput(), 0},
      {"HCI control section", p.GetHCIControlSection(), 2},
      {"HCI control command", p.GetHCIControlCommandIndex(), 1},
      {"throughput refresh", p.GetThroughputRefreshRate(), 2},
      {"tx mode", p.GetThroughputTxMode(t), 0},
      {"tx send on first receive", p.GetThroughputTxSendOnFirstReceive(t), 0},
      {"tx fixed write size on", p.GetThroughputTxFixedWriteSizeEnabled(t), 0},
      {"tx fixed write size", p.GetThroughputTxFixedWriteSize(t), 1021},
      {"tx isochronous", p.GetThroughputTxIsochronous(t), 0},
      {"tx isochronous interval", p.GetThroughputTxIsochronousInterval(t), 10},
      {"tx data source", p.GetThroughputTxDataSource(t), 0},
      {"tx pattern ASCII", p.GetThroughputTxPatternIsASCII(t), 1},
      {"tx count", p.GetThroughputTxCount(t), 1},
      {"rx isochronous", p.GetThroughputRxIsochronous(t), 0},
      {"rx chunk size", p.GetThroughputRxChunkSize(t), 1021},
      {"rx isochronous interval", p.GetThroughputRxIsochronousInterval(t), 10},
      {"rx delay tolerance", p.GetThroughputRxDelayTolerance(t), 10},
      {"rx data source", p.GetThroughputRxDataSource(t), 0},
      {"rx pattern ASCII", p.GetThroughputRxPatternIsASCII(t), 1},
      {"rx count", p.GetThroughputRxCount(t), 1},
      {"SCO refresh", p.GetSCORefreshRate(), 2},
      {"SCO write size", p.GetSCOWriteSize(), 32},
      {"SCO initiation writes", p.GetSCOInitiationWriteCount(), 3},
      {"SCO tx count", p.GetSCOTxCount(t), 1},
      {"SCO tx send on first receive", p.GetSCOTxSendOnFirstReceive(t), 0},
      {"SCO rx save", p.GetSCORxSave(t), 1},
      {"SCO rx compare", p.GetSCORxCompare(t), 1},
      {"SCO rx count", p.GetSCORxCount(t), 1},
      {"SCO input coding", p.GetSCORxInputCoding(t), 0},
      {"SCO input format", p.GetSCORxInputFormat(t), 1},
      {"L2CAP connect mode", p.GetL2CAPConnectMode(t), 1},
      {"L2CAP role switch", p.GetL2CAPAllowRoleSwitch(t), 0},
      {"L2CAP accept incoming", p.GetL2CAPAcceptIncoming(t), 1},
      {"L2CAP switch to master", p.GetL2CAPSwitchToMaster(t), 1},
      {"manual operation", p.GetManualDownloadOperation(t), 0},
      {"manual media", p.GetManualDownloadMedia(t), 0},
      {"manual type", p.GetManualDownloadType(t), 0},
      {"manual address", p.GetManualDownloadAddress(t), 0},
      {"manual length", p.GetManualDownloadLength(t), 1},
  };
  // The row's label is added to the failure, since every row reports from this same line.
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;

  // Pattern 2 and the texts without a value of their own.
  EXPECT_EQ(nullptr, p.GetLogFileFolder());
  EXPECT_EQ(nullptr, p.GetLogFileName());
  EXPECT_EQ(nullptr, p.GetLogFindText());
  EXPECT_EQ(nullptr, p.GetTransportFeatures("net127.0.0.1"));
  EXPECT_EQ(nullptr, p.GetSCORxSaveFile(t));
  EXPECT_EQ(nullptr, p.GetHIDReportDescriptorName(t));
  EXPECT_EQ(nullptr, p.GetLastMinidriverPath("k"));
  EXPECT_EQ(nullptr, p.GetLastFirmwarePath("k"));
  // These two give an empty string where the getters above give null, so a caller has to test the
  // two groups differently.
  EXPECT_EQ("", p.GetThroughputTxDataFile(t));
  EXPECT_EQ("", p.GetSCOTxSendFile(t));
  // Starts at -1 so that a getter that returned null without setting the count would be noticed;
  // both getters must write 0.
  int32 count = -1;
  EXPECT_EQ(nullptr, p.GetThroughputDataPattern(count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, p.GetManualDownloadWriteData(count));
  EXPECT_EQ(0, count);
  // The rectangle is read before its items are counted, so the count of 0 shows that reading a
  // default does not store it.
  EXPECT_EQ((Rect_t{0, 0, 400, 300}), p.GetImportReportDescriptorDialogRect());
  EXPECT_EQ(0, p.CountRECT('irdf')) << "the dialog's default is not stored";
  EXPECT_FALSE(p.IsParameterShownInHex("Connection_Handle"));
}

TEST_F(PrefsStoreTest, SaveThenLoadGivesTheSameValuesAndTheMarker) {
  {
    // This store lives only in the inner block. The values checked later belong to a second
    // object, which has to fetch them from the registry.
    BTPrefs_t p;
    p.Load();
    p.SetLogWindowDetails(false);
    p.SetHCIControlSection(5);
    // Uses a transport that is not in the default list: a per-transport value can be set without
    // adding the transport first.
    p.SetThroughputTxFixedWriteSize("com3@921600", 500);
    p.SetSCORxSaveFile("usb0", "/tmp/rx.wav");
    p.AddUsedTransport("net127.0.0.1", "relay");
    p.AddBaudRate(1000000);
    p.SetParameterShownInHex("BD_ADDR", true);
    const uint8 data[] = {1, 2, 3};
    p.SetManualDownloadWriteData(data, 3);
    ASSERT_TRUE(p.Save());
  }
  std::vector<uint8_t> stored;
  ASSERT_TRUE(success(RegGetBinary(eREG_user, kKey, "Prefs", stored)));
  uint32 size = 0;
  ASSERT_TRUE(success(RegGetDWORD(eREG_user, kKey, "PrefsSize", size)));
  // The separate size value must equal the length of the binary value, as Load is given both.
  EXPECT_EQ(stored.size(), size);

  BTPrefs_t p;
  p.Load();
  // The test never sets this item, so the 151 comes from the store itself. It is the value that
  // lets the blob be accepted.
  EXPECT_EQ(151, p.GetUINT8('prfi', 0));
  EXPECT_FALSE(p.GetLogWindowDetails());
  EXPECT_EQ(5, p.GetHCIControlSection());
  EXPECT_EQ(500, p.GetThroughputTxFixedWriteSize("com3@921600"));
  EXPECT_STREQ("/tmp/rx.wav", p.GetSCORxSaveFile("usb0"));
  EXPECT_EQ("net127.0.0.1", p.UsedTransports()[0]);
  // The features were set for another address. Both identifiers begin with "net", and the one
  // stored text serves both.
  EXPECT_STREQ("relay", p.GetTransportFeatures("net5"));
  // Index 8 follows from the order: four preferred rates at 0 to 3, then 4000000, 3000000, 2000000
  // and 1500000 at 4 to 7, then 1000000 ahead of 921600.
  EXPECT_EQ(1000000u, p.GetBaudRate(8));
  EXPECT_TRUE(p.IsParameterShownInHex("BD_ADDR"));
  int32 count = 0;
  const uint8* bytes = p.GetManualDownloadWriteData(count);
  // An ASSERT, because the comparison below reads three bytes from the returned pointer and must
  // not run on a null or shorter result.
  ASSERT_EQ(3, count);
  EXPECT_EQ(0, memcmp(bytes, "\1\2\3", 3));
}

// A blob of another version, and bytes that are no container, are dropped as
// a whole: the defaults come back and the preset catalogue with them.
TEST_F(PrefsStoreTest, ABlobOfAnotherVersionOrMalformedIsDiscarded) {
  // Each item here differs from what a fresh store gives, so one that survived the refusal would
  // show. The marker 150 is one below the accepted 151.
  DataContainer_t old;
  old.SetUINT8('prfi', 150, 0);
  old.SetBOOL('lgwd', false, 0);
  old.SetBOOL('dcpi', true, 0);
  old.SetSTRING('lfpa', "/home/u/logs", 0);
  StoreBlob(old.Data(), (uint32)old.DataSize());
  BTPrefs_t p;
  p.Load();
  EXPECT_TRUE(p.GetLogWindowDetails());
  EXPECT_EQ(nullptr, p.GetLogFileFolder());
  // The blob held no presets and had 'dcpi' set to true, yet the full catalogue is there: that
  // item was dropped along with the others.
  EXPECT_EQ(131, p.CountDeviceConfigPresets());

  // A header whose data runs past the end; and a nested preset list element that is malformed.
  std::vector<uint8> bad(old.Data(), old.Data() + old.DataSize());
  // Offset 12 is the low byte of the data length, after the name, type and element count of four
  // bytes each. The item now claims 255 bytes where it holds one.
  bad[0 + 12] = 0xFF;  // data size of the first item
  StoreBlob(bad.data(), (uint32)bad.size());
  BTPrefs_t q;
  q.Load();
  // Not even the marker may remain: a container that fails its check leaves no item behind,
  // including those in front of the defect.
  EXPECT_EQ(0, q.CountUINT8('prfi'));

  DataContainer_t nested;
  nested.SetUINT8('prfi', 151, 0);
  // Still well formed at this point. It is damaged only after it has been packed into the outer
  // container, whose own lengths therefore stay right.
  DataContainer_t broken;
  broken.SetSTRING('name', "x", 0);
  nested.SetDTCN('dcps', broken, 0);
  std::vector<uint8> bytes(nested.Data(), nested.Data() + nested.DataSize());
  // The nested element's own header claims more data than it holds.
  const int32 offset = nested.FindNameHeader('dcps', DataContainer_t::eDCT_DTCN);
  ASSERT_GE(offset, 0);
  // The steps are 20 bytes of outer header, 4 bytes of element length, then 12 bytes into the
  // nested header to its data length. It becomes 64, far more than the one-letter string takes.
  bytes[(size_t)offset + 20 + 4 + 12] = 0x40;
  BTPrefs_t r;
  // Goes straight to the parsing step, without the registry and without Load. A refusal must
  // return false and still leave the preset catalogue in place, as the last line checks.
  EXPECT_FALSE(r.LoadFromBytes(bytes.data(), (int32)bytes.size()));
  EXPECT_EQ(0, r.CountUINT8('prfi'));
  EXPECT_EQ(131, r.CountDeviceConfigPresets());
}

// What the first windows' preferences stored before this store existed:
// the same marker and items, so they load as they are.
TEST_F(PrefsStoreTest, ABlobOfTheEarlierStandInLoads) {
  DataContainer_t blob;
  const char list[] = "com4@921600\0usb0\0";
  // The array ends with its written zero plus the one the compiler adds. Taking one off drops the
  // second: "com4@921600" and "usb0" with a zero each make 12 + 5 = 17 bytes.
  blob.SetBYTEARRAY('utrn', list, (int32)sizeof list - 1, 0);
  blob.SetUINT8('hcfs', 7, 0);
  blob.SetRECT('lgwr', Rect_t{1, 2, 3, 4}, 0);
  blob.SetSTRING('dlwf', "Inquiry", 0);
  // The marker is the last item here and the first one in the test above, so it has to be found by
  // name and not by position.
  blob.SetUINT8('prfi', 151, 0);
  StoreBlob(blob.Data(), (uint32)blob.DataSize());
  BTPrefs_t p;
  p.Load();
  EXPECT_EQ((std::vector<std::string>{"com4@921600", "usb0"}), p.UsedTransports());
  EXPECT_EQ(7, p.GetHCIControlSection());
  EXPECT_STREQ("Inquiry", p.GetLogFindText());
  EXPECT_EQ((Rect_t{1, 2, 3, 4}), p.GetRECT('lgwr', 0));
}

TEST_F(PrefsStoreTest, UsedTransportsKeepOnePerPortAndOneOfEachIdentifier) {
  // Choosing a transport without features clears an item that may never have
  // been set: that is no assertion.
  testenv::AssertCollector asserts;
  BTPrefs_t p;
  p.Load();
  p.AddUsedTransport("com2@3000000", nullptr);
  // The new entry goes to the front and takes the place of "com2@115200", because the part before
  // the @ names the port. The others keep their order.
  EXPECT_EQ((std::vector<std::string>{"com2@3000000", "usb0", "com1@115200", "sdio0"}), p.UsedTransports());
  p.AddUsedTransport("usb0", nullptr);
  // An identifier already in the list moves to the front and is not listed twice.
  EXPECT_EQ((std::vector<std::string>{"usb0", "com2@3000000", "com1@115200", "sdio0"}), p.UsedTransports());
  p.AddUsedTransport("com1@115200slip", nullptr);
  p.AddUsedTransport("com1@921600", nullptr);
  // The entry with the "slip" suffix is gone too: what follows the @ plays no part in deciding
  // whether two entries share a port.
  EXPECT_EQ((std::vector<std::string>{"com1@921600", "usb0", "com2@3000000", "sdio0"}), p.UsedTransports());
  // com1 is not com10.
  p.AddUsedTransport("com10@57600", nullptr);
  EXPECT_EQ(5u, p.UsedTransports().size());
  // Case-sensitive identifiers.
  p.AddUsedTransport("USB0", nullptr);
  EXPECT_EQ(6u, p.UsedTransports().size());

  p.AddUsedTransport("net127.0.0.1", "f1");
  EXPECT_STREQ("f1", p.GetTransportFeatures("net127.0.0.1"));
  EXPECT_EQ(1, p.CountSTRING('nfea'));
  // An empty text removes the item and does not store an empty string, as the count of 0 shows.
  p.AddUsedTransport("net127.0.0.1", "");
  EXPECT_EQ(0, p.CountSTRING('nfea'));
  p.SetTransportFeatures("usb0", "ignored");
  // Features are kept for net transports only, so the call for "usb0" has no effect and must not
  // fill the shared text either.
  EXPECT_EQ(nullptr, p.GetTransportFeatures("usb0"));

  ASSERT_TRUE(p.Save());
  BTPrefs_t q;
  q.Load();
  EXPECT_EQ(p.UsedTransports(), q.UsedTransports());
  EXPECT_EQ(0u, asserts.count()) << (asserts.count() ? asserts.texts()[0] : "");
}

TEST_F(PrefsStoreTest, BaudRatesKeepThePreferredFourAndDescendAfterThem) {
  struct Case {
    // The cases run on one store and each index counts the rates added before it. After 1000000,
    // 9600 and 5000000 have gone in, 250000 lands at 12, between 460800 and 230400.
    uint32 add;
    int32 index;  // where it lands, -1 nowhere new
  } cases[] = {{1000000, 8}, {9600, 12}, {57600, -1}, {5000000, 4}, {250000, 12}};
  BTPrefs_t p;
  p.Load();
  for (const Case& c : cases) {
    // A repeated rate is recognised by an unchanged count, since it has no new place to check.
    const int32 before = p.CountBaudRates();
    p.AddBaudRate(c.add);
    if (c.index < 0) {
      EXPECT_EQ(before, p.CountBaudRates()) << c.add;
    } else {
      EXPECT_EQ(c.add, p.GetBaudRate(c.index)) << c.add;
    }
  }
  // Starts one past the first rate after the preferred ones, so that i - 1 never reaches back into
  // the preferred group, which does not follow the descending order.
  for (int32 i = cNumPreferredBaudRates + 1; i < p.CountBaudRates(); ++i)
    EXPECT_GT(p.GetBaudRate(i - 1), p.GetBaudRate(i)) << i;
}

TEST_F(PrefsStoreTest, PerTransportValuesStartFromTheLastOneSet) {
  BTPrefs_t p;
  p.Load();
  p.SetThroughputTxCount("usb0", 9);
  EXPECT_EQ(9, p.GetThroughputTxCount("com2@115200")) << "a new transport starts from the last value set";
  p.SetThroughputTxCount("com2@115200", 4);
  EXPECT_EQ(9, p.GetThroughputTxCount("usb0"));
  EXPECT_EQ(4, p.GetThroughputTxCount("com2@115200"));
  // "USB0" has no entry, so it reads the shared default, which the last setter call moved from 9
  // to 4.
  EXPECT_EQ(4, p.GetThroughputTxCount("USB0")) << "identifiers are case-sensitive";
  p.SetThroughputTxCount("USB0", 2);
  EXPECT_EQ(9, p.GetThroughputTxCount("usb0"));

  // The SCO send and compare files share their default.
  p.SetSCORxCompareFile("usb0", "/a/ref.wav");
  EXPECT_EQ("/a/ref.wav", p.GetSCOTxSendFile("sdio0"));
  EXPECT_EQ("/a/ref.wav", p.GetSCODefaultAudioFile());
  // The transmit data file's setter stores the default too.
  p.SetThroughputTxDataFile("usb0", "/d/tx.bin");
  EXPECT_EQ("/d/tx.bin", p.GetThroughputTxDefaultDataFile());
  EXPECT_EQ("/d/tx.bin", p.GetThroughputTxDataFile("net1"));
  // Without a shared default (pattern 4).
  p.SetSCORxSaveFile("usb0", "/s.wav");
  EXPECT_EQ(nullptr, p.GetSCORxSaveFile("sdio0"));
  // HID descriptor name: own entry, else the last one set.
  p.SetHIDReportDescriptorName("usb0", "Keyboard");
  EXPECT_STREQ("Keyboard", p.GetHIDReportDescriptorName("sdio0"));
  // A medium stored out of range reads as 0, for a transport's own and the default.
  p.SetManualDownloadMedia("usb0", 12);
  EXPECT_EQ(0, p.GetManualDownloadMedia("usb0"));
  EXPECT_EQ(0, p.GetManualDownloadMedia("sdio0"));
  p.SetManualDownloadMedia("usb0", 10);
  EXPECT_EQ(10, p.GetManualDownloadMedia("usb0"));
}

TEST_F(PrefsStoreTest, UnpairedTransportListsOfAStoredBlobAreCutBack) {
  BTPrefs_t p;
  p.Load();
  p.AddSTRING('tdcT', "usb0", 0, -1);
  p.AddSTRING('tdcT', "sdio0", 0, -1);
  // The names are at index 0 and 1 and the only value is at index 0, so "usb0" has 3 and "sdio0"
  // has none. No setter has run, which leaves the default at 1.
  p.SetINT32('tdcC', 3, 0);  // one value for two names
  EXPECT_EQ(1, p.GetThroughputTxCount("sdio0")) << "a name without a value reads the default";
  p.SetThroughputTxCount("com1@115200", 8);
  // The setter first cuts both lists to the shorter length of 1, which drops "sdio0", and then
  // appends its own pair. Appending without the cut would have matched the 8 with "sdio0".
  EXPECT_EQ(2, p.CountSTRING('tdcT'));
  EXPECT_EQ(2, p.CountINT32('tdcC'));
  EXPECT_EQ(8, p.GetThroughputTxCount("com1@115200"));
  EXPECT_EQ(3, p.GetThroughputTxCount("usb0"));
}

TEST_F(PrefsStoreTest, DownloadWindowPathsFallBackToTheLastOneExceptTheMinidriver) {
  BTPrefs_t p;
  p.Load();
  p.SetLastFirmwarePath("a", "/fw/a.hex");
  p.SetLastMinidriverPath("a", "/md/a.hex");
  p.SetLastConfigPath("b", "/cfg/b.cgs");
  p.SetLastBurnImagePath("c", "/burn/c.bin");
  EXPECT_STREQ("/fw/a.hex", p.GetLastFirmwarePath("never"));
  // A key without a path of its own gets null here, although a minidriver path was set for "a";
  // the firmware path above falls back in the same situation.
  EXPECT_EQ(nullptr, p.GetLastMinidriverPath("never"));
  EXPECT_STREQ("/md/a.hex", p.GetLastMinidriverPath("a"));
  EXPECT_STREQ("/cfg/b.cgs", p.GetLastConfigPath("never"));
  EXPECT_STREQ("/burn/c.bin", p.GetLastBurnImagePath("c"));
  p.SetLastFirmwarePath("b", "/fw/b.hex");
  EXPECT_STREQ("/fw/a.hex", p.GetLastFirmwarePath("a"));
  // The fallback follows the most recent call, while the entry for "a" keeps its own path.
  EXPECT_STREQ("/fw/b.hex", p.GetLastFirmwarePath("never"));
}

// The number at the end of the stem goes up by one, so trace10 gives trace11. A stem without a
// number gets a 2. A dot in a folder name does not start an extension, and a file in the root
// keeps "/" as its folder.
TEST_F(PrefsStoreTest, TheLogFileNameSuggestsTheNextOfItsSeries) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/home/u/log.txt", "/home/u", "log2.txt"},
      {"/home/u/log2.txt", "/home/u", "log3.txt"},
      {"/home/u/run1.txt", "/home/u", "run2.txt"},
      {"/home/u/7.txt", "/home/u", "8.txt"},
      {"/home/u/trace", "/home/u", "trace2"},
      {"/home/u.d/trace10", "/home/u.d", "trace11"},
      {"/capture.log", "/", "capture2.log"},
  };
  for (const Case& c : cases) {
    // A new store for each path, so a folder or name left by the case before cannot satisfy this
    // one.
    BTPrefs_t p;
    p.SetLogFilePath(c.path, true);
    EXPECT_STREQ(c.folder, p.GetLogFileFolder()) << c.path;
    EXPECT_STREQ(c.name, p.GetLogFileName()) << c.path;
  }
  BTPrefs_t p;
  p.SetLogFilePath("/x/y.txt", false);
  EXPECT_STREQ("/x", p.GetLogFileFolder());
  // With false the folder is remembered but no name is suggested, so the name stays unset.
  EXPECT_EQ(nullptr, p.GetLogFileName());
}

TEST_F(PrefsStoreTest, HexParametersAreAddedOnceAndRemovedOnlyWhenListed) {
  BTPrefs_t p;
  p.SetParameterShownInHex("A", false);
  EXPECT_EQ(0, p.CountDTCN('phex')) << "nothing to remove creates nothing";
  p.SetParameterShownInHex("A", true);
  // Added twice on purpose: a second entry could outlive the single removal further down and keep
  // "A" listed.
  p.SetParameterShownInHex("A", true);
  p.SetParameterShownInHex("B", true);
  // A copy of the raw bytes, so that removing an unlisted name can be shown to change nothing at
  // all in the container.
  const std::vector<uint8> before(p.Data(), p.Data() + p.DataSize());
  p.SetParameterShownInHex("C", false);
  EXPECT_EQ(before, std::vector<uint8>(p.Data(), p.Data() + p.DataSize()));
  EXPECT_TRUE(p.IsParameterShownInHex("A"));
  EXPECT_FALSE(p.IsParameterShownInHex("a"));
  p.SetParameterShownInHex("A", false);
  EXPECT_FALSE(p.IsParameterShownInHex("A"));
  EXPECT_TRUE(p.IsParameterShownInHex("B"));
}

// A list of descriptors as the profile windows keep it, recording what it is given.
class RecordingDescriptors : public ReportDescriptorStore_t {
 public:
  int32 CountDescriptors() override { return (int32)m_bytes.size(); }
  std::string DescriptorBytes(int32 i) override { return m_bytes[(size_t)i]; }
  void AddStoredDescriptor(const uint8* bytes, int32 size) override { m_bytes.emplace_back((const char*)bytes, (size_t)size); }
  void AddBuiltInDescriptor(const char* name, const uint8* d, int32 length, bool read_only) override {
    m_built_in_name = name;
    m_built_in_length = length;
    m_read_only = read_only;
    // The built-in descriptor joins the same list as the stored ones, so it is counted and saved
    // with them.
    m_bytes.emplace_back((const char*)d, (size_t)length);
  }
  int32 CountDefaultDescriptors() override { return (int32)m_defaults.size(); }
  void DefaultDescriptorAt(int32 i, uint8 bd[6], std::string& name) override {
    memcpy(bd, m_defaults[(size_t)i].first.data(), 6);
    name = m_defaults[(size_t)i].second;
  }
  void SetDefaultDescriptor(const uint8 bd[6], const char* name) override {
    m_defaults.emplace_back(std::string((const char*)bd, 6), name);
  }
  std::vector<std::string> m_bytes;
  std::vector<std::pair<std::string, std::string>> m_defaults;
  std::string m_built_in_name;
  int32 m_built_in_length = 0;
  bool m_read_only = false;
};

TEST_F(PrefsStoreTest, AFreshStoreGivesTheBootDescriptorAndSavedOnesComeBack) {
  BTPrefs_t p;
  RecordingDescriptors fresh;
  p.LoadReportDescriptors(fresh);
  ASSERT_EQ(1, fresh.CountDescriptors());
  EXPECT_EQ("Boot mode HID report descriptors", fresh.m_built_in_name);
  EXPECT_EQ(120, fresh.m_built_in_length);
  EXPECT_TRUE(fresh.m_read_only);
  EXPECT_EQ(0x05, cBootReportDescriptor[0]);
  // Index 119 is the last of the 120 bytes, so this pair checks both ends of the table.
  EXPECT_EQ(0xC0, cBootReportDescriptor[119]);

  fresh.m_bytes.push_back("second");
  const uint8 bd[6] = {1, 2, 3, 4, 5, 6};
  fresh.SetDefaultDescriptor(bd, "Mouse");
  p.SaveReportDescriptors(fresh);
  RecordingDescriptors again;
  // Reads from the same store object, so this checks the container items alone, without a trip
  // through the registry.
  p.LoadReportDescriptors(again);
  EXPECT_EQ(fresh.m_bytes, again.m_bytes);
  EXPECT_EQ(fresh.m_defaults, again.m_defaults);
  // With saved descriptors present the built-in one must not be added again; it already came back
  // as the first saved entry.
  EXPECT_TRUE(again.m_built_in_name.empty());
}

TEST_F(PrefsStoreTest, HCIDownloadParametersDefaultEachTimeWithANewAddress) {
  BTPrefs_t p;
  HCIDownloadParams_t a, b;
  p.GetHCIDownloadParams("usb0", a);
  p.GetHCIDownloadParams("usb0", b);
  for (const HCIDownloadParams_t* s : {&a, &b}) {
    EXPECT_EQ(0, s->GetWriteVerifyMode());
    EXPECT_TRUE(s->GetChipEraseBeforeDownload());
    EXPECT_TRUE(s->GetRebootAfterDownload());
    EXPECT_TRUE(s->GetDownloadMinidriver());
    EXPECT_TRUE(s->GetDownloadFirmware());
    EXPECT_FALSE(s->GetDownloadFailsafeConfig());
    EXPECT_EQ(nullptr, s->GetFirmwarePath());
    // Only the last three bytes are fixed. The first three are left unchecked, since the address
    // is made anew for each unsaved set of parameters.
    EXPECT_EQ(0, memcmp(s->GetBD_ADDR() + 3, "\xAA\xAA\xAA", 3));
  }
  a.SetWriteVerifyMode(5);
  // A mode of 5 is not kept: it reads back as 0.
  EXPECT_EQ(0, a.GetWriteVerifyMode());
  a.SetMinidriverPath(nullptr);
  // A path set to null becomes an empty string, whereas one never set reads as null. The ASSERT
  // guards the string comparison that follows.
  ASSERT_NE(nullptr, a.GetMinidriverPath());
  EXPECT_STREQ("", a.GetMinidriverPath());
  a.SetFirmwarePath("/fw.hcd");
  a.SetDefaults();
  EXPECT_STREQ("/fw.hcd", a.GetFirmwarePath()) << "the defaults keep the paths";
  // Has to come after SetDefaults, which would put the flag back to false.
  a.SetDownloadFailsafeConfig(true);
  p.SetHCIDownloadParams("usb0", a);
  HCIDownloadParams_t c;
  p.GetHCIDownloadParams("usb0", c);
  EXPECT_TRUE(c.GetDownloadFailsafeConfig());
  // Once saved, the parameters bring their own address back and no new one is made.
  EXPECT_EQ(0, memcmp(a.GetBD_ADDR(), c.GetBD_ADDR(), 6));
}

}  // namespace

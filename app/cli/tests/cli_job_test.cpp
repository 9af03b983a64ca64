// kivpro-cli program and transfer against kivsim: exit statuses, the log on stdout
// and in DEFAULT.LOG, the answers to questions without a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings/result_codes.h"
#include "testing/kivsim.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::Kivsim;
using testing::ReadText;
using testing::Shell;
using testing::TempDir;

class CliJob : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::CopyProgramFolder(dir_.path());
    work_ = dir_ / "work";
    fs::copy(testing::SourcePath("data/work"), work_, fs::copy_options::recursive);
  }
  // kivpro-cli in the test folder, stdin from /dev/null; its output, status in *status.
  std::string cli(const Kivsim& sim, const std::string& words, int* status) {
    return Shell("cd '" + dir_.path() + "' && '" + std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli' --sim '" +
                     sim.socket() + "' " + words + " --program-dir '" + program_ + "' --working-folder '" + work_ +
                     "' </dev/null",
                 status);
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  TempDir dir_{"kivclijob"};
  std::string program_, work_;
};

TEST_F(CliJob, ProgramEveryDeviceAndTheExitStatus) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --verify --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Count(out, "[Dev NO.Undefined] -- SUCCESS -- ! \n"), 2u) << out;
  // DEFAULT.LOG holds the same log lines with CR LF.
  const std::string log = ReadText(dir_ / "DEFAULT.LOG");
  EXPECT_EQ(Count(log, "[Dev NO.Undefined] -- SUCCESS -- ! \r\n"), 2u) << log;
  EXPECT_EQ(Count(log, "\r\n"), Count(log, "\n"));
  EXPECT_NE(log.find("[Dev NO.Undefined]: Read Verify -- SUCCESS -- \r\n"), std::string::npos);

  // The fast verify, asked for on the command line, is recorded in the run report.
  out = cli(sim, "program --mode all --verify fast --report '" + dir_.path() + "/runs.jsonl' --firmware '" + work_ +
                     "/fw.bin'",
            &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Count(out, "Read Verify -- SUCCESS -- \n"), 2u) << out;
  EXPECT_EQ(Count(ReadText(dir_ / "runs.jsonl"), "\"fast_verify\":true"), 2u) << ReadText(dir_ / "runs.jsonl");

  // One device failing its first control request: exit 1, the device listed.
  ASSERT_TRUE(sim.fault("1", "fail-control 1"));
  out = cli(sim, "program --mode fw --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Failed devices:\n  [Dev NO.Undefined] (index 1) KS000002: KIV_CHECK_ISP_STATUS_ERROR(35)"),
            std::string::npos)
      << out;

  out = cli(sim, "program --mode everything", &status);
  EXPECT_EQ(status, 2) << out;
}

// The same job with kivsim on a loopback TCP port: --sim tcp:HOST:PORT.
TEST_F(CliJob, ProgramOverTcp) {
  Kivsim sim(dir_.path(),
             Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}, .listen = "tcp:127.0.0.1:0"});
  ASSERT_TRUE(sim.ok());
  ASSERT_TRUE(sim.socket().starts_with("tcp:127.0.0.1:")) << sim.socket();
  int status = -1;
  const std::string out = cli(sim, "program --mode all --no-verify --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Count(out, "[Dev NO.Undefined] -- SUCCESS -- ! \n"), 2u) << out;
}

// -q: the result lines only, the log still in DEFAULT.LOG; -v: every transfer, the
// same lines kivsim's trace shows for the run.
TEST_F(CliJob, QuietAndVerbose) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  const std::string fw = " --mode all --no-verify --firmware '" + work_ + "/fw.bin'";
  std::string out = cli(sim, "program -q" + fw, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "[Dev NO.Undefined] (index 0) KS000001: KIV_SUCCESS(0)\n1 passed · 0 failed\n");
  EXPECT_NE(ReadText(dir_ / "DEFAULT.LOG").find("Check ISP core -- SUCCESS"), std::string::npos);

  std::vector<std::string> shown;
  {
    testing::Trace trace(sim, dir_ / "trace.jsonl");
    out = cli(sim, "program -v" + fw, &status);
    EXPECT_EQ(status, 0) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("{\"device\":", 0) == 0) shown.push_back(line);
    }
    ASSERT_GT(shown.size(), 3u) << out;
    EXPECT_NE(out.find("Check ISP core -- SUCCESS"), std::string::npos) << out;  // and the log as ever
    EXPECT_EQ(trace.waitFor(shown.size()), shown);
  }
  EXPECT_NE(cli(sim, "program -q -v" + fw + " 2>&1", &status).find("-q and -v exclude each other"),
            std::string::npos);
  EXPECT_EQ(status, 2);
}

// --log puts the log where the station wants it, --state-dir the device numbers:
// nothing is written to the current folder or the program folder.
TEST_F(CliJob, LogAndStateFoldersOfAStation) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  const fs::path logs = dir_ / "logs", state = dir_ / "state";
  fs::create_directories(logs);
  fs::create_directories(state);
  const std::string global = "--log '" + (logs / "line3.log").string() + "' --state-dir '" + state.string() + "' ";
  int status = -1;
  std::string out = cli(sim, global + "program --mode all --no-verify --firmware '" + work_ + "/fw.bin'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(ReadText(logs / "line3.log").find("Check ISP core -- SUCCESS"), std::string::npos) << out;
  out = Shell("cd '" + dir_.path() + "' && '" + std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli' --sim '" +
                  sim.socket() + "' " + global + "detect --seconds 1 --program-dir '" + program_ + "' </dev/null",
              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_FALSE(fs::exists(dir_ / "DEFAULT.LOG"));
  EXPECT_TRUE(fs::exists(state / "DevInfo"));
  EXPECT_FALSE(fs::exists(fs::path(program_) / "DevInfo"));
}

// No device attached is one exit status, 3, whichever command meets it.
TEST_F(CliJob, NoDeviceIsStatusThreeInEveryCommand) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 0});
  ASSERT_TRUE(sim.ok());
  const std::string bin = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli --sim '" + sim.socket() + "' ";
  const std::string folders = " --program-dir '" + program_ + "' --working-folder '" + work_ + "'";
  const std::string family = " --family '" + program_ + "/TRAVOX.ini'";
  for (const std::string& words :
       {"devices" + family, "devices --json" + family, "device --index 0 version" + family,
        "program --mode fw --firmware '" + work_ + "/fw.bin'" + folders, "transfer block-size" + folders}) {
    int status = -1;
    const std::string out = Shell("cd '" + dir_.path() + "' && " + bin + words + " </dev/null 2>&1", &status);
    EXPECT_EQ(status, 3) << words << "\n" << out;
    if (words.rfind("program", 0) == 0) {
      EXPECT_NE(out.find("No Device Detected ! \n"), std::string::npos) << out;
    }
  }
}

// A descriptor limit too low for the line: raised when the hard limit allows,
// else the run is refused at the start with the limit and the need, no unit touched.
TEST_F(CliJob, OpenFileLimitIsRaisedOrNamed) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 25, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out;
  // Soft 40 only: raised for the run, every unit's ISP core answers (the units are
  // fresh, so the version's mount then fails alike on all of them).
  out = Shell("ulimit -Sn 40 && " + std::string("cd '") + dir_.path() + "' && '" + KIV_BINARY_DIR +
                  "/app/cli/kivpro-cli' --sim '" + sim.socket() + "' program --mode version --firmware '" + work_ + "/fw.bin' --program-dir '" + program_ +
                  "' --working-folder '" + work_ + "' </dev/null 2>&1",
              &status);
  EXPECT_EQ(Count(out, "Check ISP core -- SUCCESS -- \n"), 25u) << out;
  EXPECT_EQ(out.find("KIV_CHECK_ISP_STATUS_ERROR"), std::string::npos) << out;
  // Hard 40: refused before any unit is touched.
  out = Shell("ulimit -n 40 && " + std::string("cd '") + dir_.path() + "' && '" + KIV_BINARY_DIR +
                  "/app/cli/kivpro-cli' --sim '" + sim.socket() + "' program --mode version --firmware '" + work_ + "/fw.bin' --program-dir '" + program_ +
                  "' --working-folder '" + work_ + "' </dev/null 2>&1",
              &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("25 units need about 107 open files, but the limit is 40 (ulimit -n)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check ISP core"), std::string::npos) << out;
}

// What a run cannot use is said before it starts: a selection outside the working
// folder's A and B is refused; a DevInfo that cannot be read is named, and the
// run goes on with unnumbered units.
TEST_F(CliJob, UnusableInputsAreNamed) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "transfer burn-selected '" + work_ + "/A' --select /etc/passwd 2>&1", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("/etc/passwd is not a file of the working folder's A or B"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check ISP core"), std::string::npos) << out;

  fs::remove(fs::path(program_) / "DevInfo");
  fs::create_directory(fs::path(program_) / "DevInfo");
  out = cli(sim, "program --mode all --firmware '" + work_ + "/fw.bin' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DevInfo"), std::string::npos) << out;
  EXPECT_NE(out.find("device numbers are kept for this run only"), std::string::npos) << out;
}

// Jobs that would erase a unit and then fail are refused before it is touched:
// Program All from disk images with neither image (asked for or set in the
// settings), a reallocation without a firmware file (the sample settings name
// none) and one to sizes a size in bytes cannot hold. The unit keeps its tree and
// its firmware.
TEST_F(CliJob, NothingIsErasedForAJobThatCannotEnd) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --firmware '" + work_ + "/fw.bin' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string fw = "--firmware '" + work_ + "/fw.bin'";
  const std::string settings = program_ + "/Kiv_Setting.ini";
  const std::string plain = ReadText(settings);
  std::string imagesMode = plain;
  imagesMode.replace(imagesMode.find("DskImgMode=0"), 12, "DskImgMode=1");
  struct Case {
    std::string words;
    const std::string& settings;
    std::string says;
  } cases[] = {
      {"program --mode images " + fw, plain, "Please create Disk Image first!"},
      {"program " + fw, imagesMode, "Please create Disk Image first!"},  // the settings' mode
      {"transfer realloc --a-kb 1024 --b-kb 512", plain, "KIV_FW_PATH_ILLEGAL"},
      {"transfer realloc --a-kb 4194304 --b-kb 512", plain, "--a-kb 4194304 is too large: at most 4194303"},
      {"transfer realloc --a-kb 4294967295 --b-kb 512", plain, "--a-kb 4294967295 is too large: at most 4194303"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    testing::WriteBytes(settings, {c.settings.begin(), c.settings.end()});
    out = cli(sim, c.words + " 2>&1", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("Format Flash"), std::string::npos) << out;
  }
  // No refusal erased anything: the unit still has its tree and its firmware.
  out = cli(sim, "transfer tree", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("A:\\MUSIC\\tone440.wav"), std::string::npos) << out;
  out = cli(sim, "transfer fw-upload", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadText(work_ + "/fw_upload.bin"), ReadText(work_ + "/fw.bin"));  // the family's DefaultFwName
}

// Program All from the images the image builder made, with the family's user
// folders (MUSIC and VOICE on A): the run and its verify pass, the folders are on
// the unit and the images read back equal to AIMG and BIMG.
TEST_F(CliJob, DiskImagesWithTheFamilysUserFoldersReadBackEqual) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "image build 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string fw = " --firmware '" + work_ + "/fw.bin' 2>&1";
  out = cli(sim, "program --mode images --verify" + fw, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Format Flash -- SUCCESS --"), std::string::npos) << out;
  EXPECT_EQ(out.find("is different"), std::string::npos) << out;
  out = cli(sim, "transfer tree", &status);
  EXPECT_NE(out.find("dir\tA:\\VOICE\t"), std::string::npos) << out;
  EXPECT_NE(out.find("file\tA:\\MUSIC\\tone440.wav\t"), std::string::npos) << out;
}

// Burning a selected folder writes what lies inside it by whole names: A/MUS is
// not A/MUSIC.
TEST_F(CliJob, BurnSelectedMatchesWholeFolderNames) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --firmware '" + work_ + "/fw.bin' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  out = cli(sim, "transfer delete 'A:\\MUSIC' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  fs::create_directories(work_ + "/A/MUS");
  testing::WriteBytes(work_ + "/A/MUS/m.txt", {'m'});
  out = cli(sim,
            "transfer burn-selected '" + work_ + "/A/MUS' --select '" + work_ + "/A/MUSIC/playlist.m3u' --select '" +
                work_ + "/A/MUS/m.txt' 2>&1",
            &status);
  EXPECT_EQ(status, 0) << out;
  out = cli(sim, "transfer tree", &status);
  EXPECT_NE(out.find("file\tA:\\MUS\\m.txt\t"), std::string::npos) << out;
  EXPECT_EQ(out.find("A:\\MUSIC\\playlist.m3u"), std::string::npos) << out;
}

// Scripts read the listing commands as JSON: each prints one object with the
// fields a script needs, the same facts as the text.
TEST_F(CliJob, ListingCommandsSpeakJson) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 2, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  const std::string report = dir_.path() + "/runs.jsonl";
  std::string out = cli(sim, "program --mode all --report '" + report + "' --firmware '" + work_ + "/fw.bin'", &status);
  const std::string bin = "'" + std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli' ";
  const std::string where = " --program-dir '" + program_ + "' --working-folder '" + work_ + "'";
  struct Case {
    std::string command;
    std::function<void(const nlohmann::json&)> check;
  } cases[] = {
      {"--sim '" + sim.socket() + "' devices --json",
       [](const nlohmann::json& j) {
         ASSERT_EQ(j.at("devices").size(), 2u);
         EXPECT_EQ(j["devices"][1]["index"], 1);
         EXPECT_EQ(j["devices"][1]["name"], "KS000002");
         EXPECT_FALSE(j["devices"][1]["path"].get<std::string>().empty());
         EXPECT_TRUE(j.at("problems").empty());
       }},
      {"settings --json --program-dir '" + program_ + "'",
       [&](const nlohmann::json& j) {
         EXPECT_EQ(j.at("keys").at("UI_flag/CstmFldCrtFlg"), "1");
         EXPECT_EQ(j.at("user_folders"), nlohmann::json::array({"music=A:\\MUSIC", "voice=A:\\VOICE"}));
         EXPECT_EQ(j.at("program_folder"), program_);
         EXPECT_TRUE(j.at("file_problem").is_null());
       }},
      {"image estimate --json" + where,
       [](const nlohmann::json& j) {
         EXPECT_GT(j.at("A").at("bytes").get<uint32_t>(), 0u);
         EXPECT_EQ(j["A"]["cluster_bytes"].get<uint32_t>(), j["A"]["cluster_sectors"].get<uint32_t>() * 512);
         EXPECT_TRUE(j.at("B").is_object());
       }},
      {"report --json '" + report + "'",
       [](const nlohmann::json& j) {
         EXPECT_EQ(j.at("units"), 2);
         EXPECT_EQ(j.at("passed"), 2);
         EXPECT_EQ(j.at("by_result").at("KIV_SUCCESS(0)"), 2);
         EXPECT_TRUE(j.at("skipped").empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    out = Shell(bin + c.command + " </dev/null 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(j.is_object()) << out;
    c.check(j);
  }
}

TEST_F(CliJob, TransferCommandsAndTheirQuestions) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 1, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  int status = -1;
  std::string out = cli(sim, "program --mode all --no-verify --firmware '" + work_ + "/fw.bin'", &status);
  ASSERT_EQ(status, 0) << out;

  out = cli(sim, "transfer --overwrite ask get 'A:\\MUSIC'", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("--overwrite ask needs a terminal"), std::string::npos) << out;

  // Without a terminal nothing on the PC is covered; with yes it is.
  testing::WriteBytes(work_ + "/A/readme.txt", {'l', 'o', 'c', 'a', 'l'});
  out = cli(sim, "transfer get 'A:'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadText(work_ + "/A/readme.txt"), "local");
  out = cli(sim, "transfer --overwrite yes get 'A:\\readme.txt'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadText(work_ + "/A/readme.txt"), ReadText(testing::SourcePath("data/work/A/readme.txt")));

  out = cli(sim, "transfer rsv-info", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Nand Size: 65536 KB"), std::string::npos) << out;
  out = cli(sim, "transfer realloc --a-kb 30000 --b-kb 4000", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("Realloc A/B size is illegal, please reset it!"), std::string::npos) << out;
  out = cli(sim, "transfer get 'A:\\NOTHERE.TXT'", &status);
  EXPECT_EQ(status, 1) << out;
}

}  // namespace
}  // namespace kiv

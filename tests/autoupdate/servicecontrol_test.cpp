/*
 * Checks two service control backends behind one interface. The process backend starts programs
 * itself and keeps its records, pid files among them, in a state directory; its tests run a copy
 * of the fake console and look at the pid file and /proc. The systemd backend writes unit files
 * and calls systemctl; its tests pass a shell script instead, which logs its arguments or answers
 * with a chosen state, so the services of the machine are not touched. In both, a service has to
 * be created before it can be queried or started.
 */
#include "lib/platform/plat_servicecontrol.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_process.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/installprocesses.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using autest::read_file;
using autest::write_file;
using testsupport::TempDir;
using testsupport::wait_until;

// A service program that runs until it is signalled: the fake console.
plat::ServiceDefinition console_service(const TempDir& dir) {
  // Each test runs its own copy, so a process found by this executable path belongs to that test.
  fs::copy_file(FAKECONSOLE_PATH, dir.sub("fakesrv"));
  plat::ServiceDefinition def;
  def.name = "fakesrv";
  def.display_name = "Fake Service";
  def.description = "a test service";
  def.exe_path = dir.sub("fakesrv");
  return def;
}

// A failed query and the pending states count as not running too.
bool runs(plat::ServiceControl& sc, const std::string& name) {
  plat::ServiceState st = plat::ServiceState::stopped;
  return sc.query(name, &st) == 0 && st == plat::ServiceState::running;
}

// atoi gives 0 for text that does not begin with a number, so 0 means no usable pid was recorded.
int recorded_pid(const TempDir& dir, const std::string& name) {
  return atoi(read_file(dir.sub("services/" + name + ".pid")).c_str());
}

TEST(ProcessServiceControl, LifecycleByRecordedPid) {
  TempDir dir;
  auto sc = plat::make_process_service_control(dir.sub("services"));
  plat::ServiceDefinition def = console_service(dir);
  plat::ServiceState st;
  EXPECT_EQ(sc->query("fakesrv", &st), plat::kServiceDoesNotExist);
  EXPECT_EQ(sc->start("fakesrv"), plat::kServiceDoesNotExist);
  ASSERT_EQ(sc->create(def), 0);
  EXPECT_EQ(sc->create(def), plat::kServiceExists);
  ASSERT_EQ(sc->query("fakesrv", &st), 0);
  EXPECT_EQ(st, plat::ServiceState::stopped);

  // The caller's supervisor socket is not handed on.
  setenv("NOTIFY_SOCKET", "/run/test-notify", 1);
  // The variable is set only around the start, because the child's environment is fixed at that
  // moment and later tests must not inherit it.
  ASSERT_EQ(sc->start("fakesrv"), 0);
  unsetenv("NOTIFY_SOCKET");
  int first = recorded_pid(dir, "fakesrv");
  std::string environment = read_file("/proc/" + std::to_string(first) + "/environ");
  // An empty read would let the search below pass without having looked at anything.
  EXPECT_FALSE(environment.empty());
  EXPECT_EQ(environment.find("NOTIFY_SOCKET"), std::string::npos);
  EXPECT_TRUE(runs(*sc, "fakesrv"));
  // A second start is refused and does not run another copy.
  EXPECT_EQ(sc->start("fakesrv"), plat::kServiceAlreadyRunning);
  // Detached: a session of its own (not its leader, so it never takes a
  // terminal), and not a child of the caller.
  EXPECT_NE(getsid(first), getsid(0));
  EXPECT_NE(getsid(first), first);

  ASSERT_EQ(sc->stop("fakesrv"), 0);
  // The stop may return before the process is gone, so its end is waited for.
  EXPECT_TRUE(wait_until([&] { return !runs(*sc, "fakesrv"); }));
  EXPECT_EQ(sc->stop("fakesrv"), plat::kServiceNotActive);

  ASSERT_EQ(sc->start("fakesrv"), 0);
  int second = recorded_pid(dir, "fakesrv");
  // The second start replaced the recorded pid, so the kill that follows is aimed at the new
  // process.
  EXPECT_NE(second, first);
  ASSERT_EQ(sc->kill("fakesrv"), 0);
  EXPECT_TRUE(wait_until([&] { return !runs(*sc, "fakesrv"); }));

  EXPECT_EQ(sc->remove("fakesrv"), 0);
  EXPECT_EQ(sc->query("fakesrv", &st), plat::kServiceDoesNotExist);
}

// A pid alone proves nothing, since the number may have passed to another program. The backend has
// to find the service's own executable behind it before it signals.
TEST(ProcessServiceControl, NeverSignalsAProcessThatIsNotTheService) {
  TempDir dir;
  auto sc = plat::make_process_service_control(dir.sub("services"));
  plat::ServiceDefinition def = console_service(dir);
  ASSERT_EQ(sc->create(def), 0);
  // A stale pid file naming a live process of another program (this test).
  write_file(dir.sub("services/fakesrv.pid"), std::to_string(getpid()) + "\n");
  EXPECT_FALSE(runs(*sc, "fakesrv"));
  // If the recorded pid were trusted, this stop or the kill after it would hit the test process
  // itself.
  EXPECT_EQ(sc->stop("fakesrv"), plat::kServiceNotActive);
  EXPECT_EQ(sc->kill("fakesrv"), plat::kServiceNotActive);
  // Garbage in the pid file counts as not running as well.
  write_file(dir.sub("services/fakesrv.pid"), "-1x\n");
  // Read as a number, the text would be -1, which kill() takes as every process the caller may
  // signal.
  EXPECT_FALSE(runs(*sc, "fakesrv"));
  // A useless pid file does not block a start, and the new pid replaces its content.
  ASSERT_EQ(sc->start("fakesrv"), 0);
  EXPECT_TRUE(runs(*sc, "fakesrv"));
  EXPECT_EQ(sc->kill("fakesrv"), 0);
}

TEST(ProcessServiceControl, RefusesNamesAndValuesThatCouldEscape) {
  TempDir dir;
  auto sc = plat::make_process_service_control(dir.sub("services"));
  plat::ServiceDefinition def;
  def.exe_path = "/bin/true";
  // The name becomes part of file names in the state directory, so separators, a leading dot,
  // blanks and the empty name are all refused.
  for (const char* name : {"../x", "a/b", "", ".hidden", "a b"}) {
    def.name = name;
    EXPECT_EQ(sc->create(def), plat::err::kCrtBadArgument) << name;
  }
  // From here the name is good, so the refusals that follow come from the values.
  def.name = "ok";
  // Written out as it stands, the line break would add a second exe entry to the definition.
  def.description = "line\nexe=/bin/sh";
  EXPECT_EQ(sc->create(def), plat::err::kCrtBadArgument);
  def.description.clear();
  // The description is cleared first, so the relative path is the only reason left to refuse.
  def.exe_path = "relative/path";
  EXPECT_EQ(sc->create(def), plat::err::kCrtBadArgument);
  EXPECT_TRUE(dir.names().size() <= 1);  // at most the state directory
}

TEST(ProcessServiceControl, StartOfAMissingProgramFailsLoudly) {
  TempDir dir;
  auto sc = plat::make_process_service_control(dir.sub("services"));
  plat::ServiceDefinition def;
  def.name = "gone";
  def.exe_path = dir.sub("no-such-program");
  // Creating does not check that the program exists; that error belongs to the start.
  ASSERT_EQ(sc->create(def), 0);
  // The middle child's report and the failed exec's may reach the pipe in
  // either order; every start must still name the missing program.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(sc->start("gone"), plat::err::kFileNotFound) << "start " << i;
  EXPECT_FALSE(runs(*sc, "gone"));
}

// A start whose pid record cannot be written (a full disk, a name taken by
// a directory) must not leave the service running unrecorded: nothing could
// ever stop it, and the next start runs a second copy beside it.
TEST(ProcessServiceControl, AStartThatCannotRecordItsPidLeavesNothingRunning) {
  TempDir dir;
  auto sc = plat::make_process_service_control(dir.sub("services"));
  plat::ServiceDefinition def = console_service(dir);
  ASSERT_EQ(sc->create(def), 0);
  // A directory with an entry in it can be neither opened for writing, nor replaced by a rename,
  // nor removed by rmdir, so the pid cannot be recorded under this name.
  fs::create_directories(dir.sub("services/fakesrv.pid/taken"));
  const int rc = sc->start("fakesrv");
  std::vector<int> running;
  // The result of the wait is ignored on purpose: after a failed start, two seconds without a
  // process are the good outcome.
  wait_until([&] { return !(running = testsupport::pids_running(def.exe_path)).empty(); }, std::chrono::seconds(2));
  // Ended before the checks, so that a failing test leaves no process behind.
  for (int pid : running) kill(pid, SIGKILL);
  // Both outcomes are allowed, a failed start with nothing running or a successful one with
  // exactly one process. Only a mix of the two is an error.
  if (rc != 0) {
    EXPECT_TRUE(running.empty()) << "start failed (" << rc << ") and left " << running.size()
                                 << " unrecorded process(es) running the service";
  } else {
    EXPECT_EQ(running.size(), 1u);
  }
}

TEST(SystemdServiceControl, WritesUnitsAndDrivesSystemctlByArgv) {
  TempDir dir;
  std::string calls = dir.sub("calls");
  std::string fake = dir.sub("systemctl");
  // is-active answers "inactive" (3) until the start was asked for.
  write_file(fake, "#!/bin/sh\necho \"$@\" >> " + calls + "\n"
                   "if [ \"$1\" = is-active ]; then grep -q '^start' " + calls +
                   " && { echo active; exit 0; }; echo inactive; exit 3; fi\nexit 0\n");
  chmod(fake.c_str(), 0700);
  fs::create_directory(dir.sub("units"));
  auto sc = plat::make_systemd_service_control(dir.sub("units"), fake);
  plat::ServiceDefinition def;
  def.name = "zervaautoupdate";
  def.display_name = "Zerva Auto Update Service";
  def.description = "upkeep";
  def.exe_path = "/opt/zerva dir/zervaautoupdate";
  def.stop_main_process_only = true;
  plat::ServiceState st;
  // No unit file exists yet, so this is answered without a call to systemctl, as the list of calls
  // below shows.
  EXPECT_EQ(sc->query("zervaautoupdate", &st), plat::kServiceDoesNotExist);
  ASSERT_EQ(sc->create(def), 0);
  ASSERT_EQ(sc->query("zervaautoupdate", &st), 0);
  EXPECT_EQ(st, plat::ServiceState::stopped);
  ASSERT_EQ(sc->start("zervaautoupdate"), 0);
  ASSERT_EQ(sc->query("zervaautoupdate", &st), 0);
  EXPECT_EQ(st, plat::ServiceState::running);
  // The path loses its blank here, so this change has to rewrite the unit and costs one reload.
  def.exe_path = "/opt/zerva/zervaautoupdate";
  def.description = "changed";
  ASSERT_EQ(sc->change_config(def), 0);
  // Nothing differs the second time: nothing written, nothing reloaded.
  ASSERT_EQ(sc->change_config(def), 0);
  ASSERT_EQ(sc->kill("zervaautoupdate"), 0);
  ASSERT_EQ(sc->remove("zervaautoupdate"), 0);

  // The whole list is compared, so an extra call fails as surely as a missing one. Create reloads
  // and enables, the first change reloads, the second adds nothing, and remove disables before its
  // own reload.
  EXPECT_EQ(read_file(calls),
            "daemon-reload\nenable zervaautoupdate.service\nis-active zervaautoupdate.service\n"
            "start --no-block zervaautoupdate.service\nis-active zervaautoupdate.service\n"
            "daemon-reload\nkill --kill-whom=main --signal=SIGKILL zervaautoupdate.service\ndisable zervaautoupdate.service\n"
            "daemon-reload\n");
  EXPECT_FALSE(autest::file_exists(dir.sub("units/zervaautoupdate.service")));
}

TEST(SystemdServiceControl, UnitKeepsTheDescriptionAndQuotesThePath) {
  TempDir dir;
  std::string fake = dir.sub("systemctl");
  write_file(fake, "#!/bin/sh\nexit 0\n");
  chmod(fake.c_str(), 0700);
  auto sc = plat::make_systemd_service_control(dir.path(), fake);
  plat::ServiceDefinition def;
  def.name = "zervasrv";
  def.description = "first";
  def.exe_path = "/opt/a \"b\"/zervasrv";
  ASSERT_EQ(sc->create(def), 0);
  // The description is written at creation only; a later change leaves the text in the unit alone.
  def.description = "second";
  ASSERT_EQ(sc->change_config(def), 0);
  std::string unit = read_file(dir.sub("zervasrv.service"));
  EXPECT_NE(unit.find("Description=first\n"), std::string::npos) << unit;
  // Quotes inside the path are escaped with a backslash, and the whole path is quoted so that its
  // blank does not split it into arguments.
  EXPECT_NE(unit.find("ExecStart=\"/opt/a \\\"b\\\"/zervasrv\"\n"), std::string::npos) << unit;
  // systemd never unquotes this one: a quoted value is not an absolute path.
  EXPECT_NE(unit.find("WorkingDirectory=/opt/a \"b\"\n"), std::string::npos) << unit;
  // Without stop_main_process_only no KillMode line is written, which leaves systemd's default in
  // force.
  EXPECT_EQ(unit.find("KillMode="), std::string::npos) << unit;
}

// What the administrator put into a unit stays: only the lines the service
// manages change, in place, and only when they differ.
TEST(SystemdServiceControl, AdministratorsLinesStayAndNothingIsRewrittenWithoutAChange) {
  TempDir dir;
  std::string calls = dir.sub("calls");
  std::string fake = dir.sub("systemctl");
  write_file(fake, "#!/bin/sh\necho \"$@\" >> " + calls + "\nexit 0\n");
  chmod(fake.c_str(), 0700);
  fs::create_directory(dir.sub("units"));
  auto sc = plat::make_systemd_service_control(dir.sub("units"), fake);
  plat::ServiceDefinition def;
  def.name = "zervasrv";
  def.description = "backup";
  def.exe_path = "/opt/zerva/zervasrv";
  ASSERT_EQ(sc->create(def), 0);
  std::string unit = dir.sub("units/zervasrv.service");
  std::string edited = read_file(unit);
  size_t at = edited.find("ExecStart=");
  // Placed before ExecStart, the added lines sit among the managed ones, so a service section
  // written anew as a block would lose or move them.
  edited.insert(at, "User=backup\nEnvironment=TZ=UTC\n");
  edited += "# kept\n";
  write_file(unit, edited);
  fs::create_directory(dir.sub("units/zervasrv.service.d"));
  write_file(dir.sub("units/zervasrv.service.d/local.conf"), "[Service]\nNice=5\n");
  // Empties the record of calls, so that what it holds later comes from change_config alone.
  write_file(calls, "");

  // The definition still matches the unit, so neither the file nor systemctl is touched.
  ASSERT_EQ(sc->change_config(def), 0);
  EXPECT_EQ(read_file(unit), edited);
  EXPECT_EQ(read_file(calls), "");

  def.exe_path = "/srv/zerva/zervasrv";
  def.stop_main_process_only = true;
  ASSERT_EQ(sc->change_config(def), 0);
  // The expected text is built from the edited unit by changing just the managed lines, which
  // proves that everything else stays byte for byte.
  std::string want = edited;
  const std::string exec_old = "ExecStart=\"/opt/zerva/zervasrv\"";
  const std::string wd_old = "WorkingDirectory=/opt/zerva";
  want.replace(want.find(exec_old), exec_old.size(), "ExecStart=\"/srv/zerva/zervasrv\"");
  want.replace(want.find(wd_old), wd_old.size(), "WorkingDirectory=/srv/zerva");
  // The search finds the line break that ends the section's last line; one further is the start of
  // the blank line. The new KillMode line therefore closes the service section instead of landing
  // in [Install].
  want.insert(want.find("\n\n[Install]") + 1, "KillMode=process\n");
  EXPECT_EQ(read_file(unit), want);
  // Three lines changed, yet systemd is asked to reload once.
  EXPECT_EQ(read_file(calls), "daemon-reload\n");
  EXPECT_EQ(read_file(dir.sub("units/zervasrv.service.d/local.conf")), "[Service]\nNice=5\n");
  // A section that lost the managed lines gets them back.
  write_file(unit, "[Unit]\nDescription=x\n\n[Service]\nUser=backup\n\n[Install]\nWantedBy=multi-user.target\n");
  // The missing lines are added at the end of the service section, after User=backup and before
  // the blank line, while the other sections keep their text.
  ASSERT_EQ(sc->change_config(def), 0);
  EXPECT_EQ(read_file(unit),
            "[Unit]\nDescription=x\n\n[Service]\nUser=backup\nExecStart=\"/srv/zerva/zervasrv\"\n"
            "WorkingDirectory=/srv/zerva\nKillMode=process\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=multi-user.target\n");
}

// systemd's states on the way up and down are reported as such.
TEST(SystemdServiceControl, QueryTellsActivatingAndDeactivating) {
  TempDir dir;
  std::string fake = dir.sub("systemctl");
  std::string state = dir.sub("state");
  // As with the real is-active, only "active" exits with 0 and every other state with 3, so the
  // query has to go by the printed word. "reloading" comes with 3 and still counts as running.
  write_file(fake, "#!/bin/sh\nif [ \"$1\" = is-active ]; then s=$(cat " + state +
                       "); echo $s; [ $s = active ] && exit 0; exit 3; fi\nexit 0\n");
  chmod(fake.c_str(), 0700);
  auto sc = plat::make_systemd_service_control(dir.path(), fake);
  plat::ServiceDefinition def;
  def.name = "zervasrv";
  def.exe_path = "/opt/zerva/zervasrv";
  ASSERT_EQ(sc->create(def), 0);
  struct Row {
    const char* said;
    plat::ServiceState state;
  } rows[] = {{"active", plat::ServiceState::running},
              {"reloading", plat::ServiceState::running},
              {"activating", plat::ServiceState::start_pending},
              {"deactivating", plat::ServiceState::stop_pending},
              {"inactive", plat::ServiceState::stopped},
              {"failed", plat::ServiceState::stopped}};
  for (const Row& r : rows) {
    // The state changes behind the same control object, so each query has to ask again and cannot
    // answer from memory.
    write_file(state, r.said);
    plat::ServiceState st = plat::ServiceState::stopped;
    ASSERT_EQ(sc->query("zervasrv", &st), 0) << r.said;
    EXPECT_EQ(st, r.state) << r.said;
  }
}

// The unit as systemd itself reads it, where its checker is installed.
TEST(SystemdServiceControl, UnitPassesSystemdsOwnCheck) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (!autest::file_exists(analyze)) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir;
  std::string fake = dir.sub("systemctl");
  write_file(fake, "#!/bin/sh\nexit 0\n");
  chmod(fake.c_str(), 0700);
  // The blank in the directory name puts the quoting of the paths before systemd's own parser.
  fs::create_directory(dir.sub("opt zerva"));
  plat::ServiceDefinition def;
  def.name = "zervaautoupdate";
  def.description = "upkeep";
  def.exe_path = dir.sub("opt zerva/zervaautoupdate");
  def.stop_main_process_only = true;
  // The checker also looks for the program named in ExecStart, so an executable file has to exist
  // there.
  write_file(def.exe_path, "#!/bin/sh\n");
  chmod(def.exe_path.c_str(), 0700);
  auto sc = plat::make_systemd_service_control(dir.path(), fake);
  ASSERT_EQ(sc->create(def), 0);
  std::string out;
  // The check of manual pages is turned off, since it has nothing to do with the unit's syntax.
  int rc = testsupport::run_program({analyze, "verify", "--man=no", dir.sub("zervaautoupdate.service")}, dir.path(), &out);
  EXPECT_EQ(rc, 0) << out << read_file(dir.sub("zervaautoupdate.service"));
}

}  // namespace

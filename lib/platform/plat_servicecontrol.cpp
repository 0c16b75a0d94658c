#include "lib/platform/plat_servicecontrol.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "lib/platform/plat_atomicfile.h"
#include "lib/platform/plat_detach.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_process.h"
#include "lib/platform/plat_time.h"

namespace plat {

namespace {

bool clean_value(const std::string& v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

bool valid_definition(const ServiceDefinition& def) {
  return valid_service_name(def.name) && !def.exe_path.empty() && def.exe_path[0] == '/' &&
         clean_value(def.exe_path) && clean_value(def.display_name) && clean_value(def.description);
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A definition is kept durably; a pid means nothing after a restart of the
// machine, and a start must not wait for the disk to record it.
enum class Keep { durable, until_restart };

int write_whole(const std::string& path, const std::string& text, Keep keep = Keep::durable) {
  AtomicFile file;
  int rc = file.begin(path);
  if (rc == 0) rc = file.write(text.data(), text.size());
  if (rc == 0) rc = keep == Keep::durable ? file.commit() : file.replace();
  return rc;
}

uint64_t elapsed_ms(uint64_t since_us) { return (monotonic_us() - since_us) / 1000; }

int read_whole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? 2 : map_errno(errno);
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return 0;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// ---- a start held at its exec -----------------------------------------

// A detached start (double fork, new session) whose program waits before
// its exec until release(): the caller records the pid first, so no service
// runs that no record names. Destroyed unreleased, or with the caller gone,
// the waiting process exits without starting anything.
class HeldStart {
 public:
  HeldStart() = default;
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  ~HeldStart() { abandon(); }

  int spawn(const std::string& exe, const std::string& cwd, int* pid);
  // Lets the program exec; 0 once it runs, or the exec's failure.
  int release();
  // Ends the waiting process, by its pid.
  void abandon();

 private:
  // What the children need, all made before the fork.
  struct Children {
    std::vector<char*> args;
    std::vector<char*> envp;
    const char* cwd;
    int gate;  // read end
    int out;   // write end of the reports
  };
  static void keep_only_fds(int a, int b);
  static void in_middle(void* context);
  [[noreturn]] static void wait_then_exec(void* context);
  void close_fd(int* fd);

  int pid_ = -1;
  int gate_ = -1;    // its write end; closing it unwritten ends the waiting process
  int report_ = -1;  // read end of what the children report
};

void HeldStart::close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Closes every descriptor above standard error but a and b. A waiting
// start holds nothing of its caller's: a lock its caller holds (the
// install lock) must end with the caller, not with the exec. Only
// async-signal-safe calls.
void HeldStart::keep_only_fds(int a, int b) {
  if (a > b) std::swap(a, b);
  const unsigned bounds[][2] = {{3u, static_cast<unsigned>(a) - 1u},
                                {static_cast<unsigned>(a) + 1u, static_cast<unsigned>(b) - 1u},
                                {static_cast<unsigned>(b) + 1u, ~0u}};
  for (const auto& r : bounds) {
    if (r[0] > r[1] || r[0] < 3u) continue;
    if (::syscall(SYS_close_range, r[0], r[1], 0u) == 0) continue;
    const unsigned last = r[1] < 65536u ? r[1] : 65535u;
    for (unsigned fd = r[0]; fd <= last; ++fd) close(static_cast<int>(fd));
  }
}

void HeldStart::in_middle(void* context) {
  const auto* c = static_cast<Children*>(context);
  keep_only_fds(c->gate, c->out);
}

// Only async-signal-safe calls here: the caller may have threads.
void HeldStart::wait_then_exec(void* context) {
  const auto* c = static_cast<Children*>(context);
  char go = 0;
  ssize_t r;
  do {
    r = read(c->gate, &go, 1);
  } while (r < 0 && errno == EINTR);
  if (r != 1) _exit(0);  // the caller went, or gave up on the start
  close(c->gate);
  detail::exec_detached(c->args.data(), c->envp.data(), c->cwd, c->out);
}

int HeldStart::spawn(const std::string& exe, const std::string& cwd, int* pid) {
  *pid = -1;
  if (exe.empty()) return 22;
  const std::vector<std::string> argv{exe};
  const std::vector<std::string> env_text = detail::child_environment();
  int gate[2];
  int out[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return map_errno(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    close(gate[0]);
    close(gate[1]);
    return map_errno(err);
  }
  Children children{detail::exec_pointers(argv), detail::exec_pointers(env_text), cwd.c_str(), gate[0], out[1]};
  detail::DetachedChildren run;
  run.in_middle = in_middle;
  run.in_program = wait_then_exec;
  run.context = &children;
  const int rc = detail::fork_detached(out[1], run);
  close(gate[0]);
  close(out[1]);
  if (rc != 0) {
    close(gate[1]);
    close(out[0]);
    return rc;
  }
  gate_ = gate[1];
  report_ = out[0];
  // The program waits at the gate, so the middle process's report is first.
  int32_t rec[2] = {0, 0};
  if (!detail::read_detached_report(report_, rec) || rec[0] != detail::kDetachStartedPid || rec[1] <= 0) {
    int err = rec[0] == detail::kDetachForkFailed ? map_errno(rec[1]) : (0x20000000 | ECHILD);
    close_fd(&gate_);
    close_fd(&report_);
    return err;
  }
  pid_ = rec[1];
  *pid = pid_;
  return 0;
}

int HeldStart::release() {
  if (gate_ < 0) return 0x20000000 | ECHILD;
  char go = 1;
  ssize_t w;
  do {
    w = write(gate_, &go, 1);
  } while (w < 0 && errno == EINTR);
  int err = w == 1 ? 0 : map_errno(errno);
  close_fd(&gate_);
  // The pipe ends at the exec (close-on-exec) or with its reported failure.
  int32_t rec[2] = {0, 0};
  while (err == 0 && detail::read_detached_report(report_, rec)) {
    if (rec[0] == detail::kDetachExecFailed) err = map_errno(rec[1]);
  }
  close_fd(&report_);
  pid_ = -1;
  return err;
}

void HeldStart::abandon() {
  // The gate closed unwritten ends the waiting process; no kill by a
  // number that is not our child's to hold.
  pid_ = -1;
  close_fd(&gate_);
  close_fd(&report_);
}

// ---- process backend --------------------------------------------------

class ProcessServiceControl : public ServiceControl {
 public:
  explicit ProcessServiceControl(const std::string& dir) : dir_(dir) {
    if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) dir_error_ = map_errno(errno);
  }

  int create(const ServiceDefinition& def) override {
    if (!valid_definition(def)) return 22;
    if (dir_error_ != 0) return dir_error_;
    if (file_exists(record_path(def.name))) return kServiceExists;
    return write_record(def);
  }

  int change_config(const ServiceDefinition& def) override {
    if (!valid_definition(def)) return 22;
    ServiceDefinition old;
    int rc = read_record(def.name, &old);
    if (rc != 0) return rc;
    if (old.exe_path == def.exe_path && old.stop_main_process_only == def.stop_main_process_only) return 0;
    old.exe_path = def.exe_path;
    old.stop_main_process_only = def.stop_main_process_only;
    return write_record(old);
  }

  int query(const std::string& name, ServiceState* state) override {
    ServiceDefinition def;
    int rc = read_record(name, &def);
    if (rc != 0) return rc;
    *state = running_pid(def) > 0 ? ServiceState::running : ServiceState::stopped;
    return 0;
  }

  int start(const std::string& name) override {
    times_ = StartTimes();
    ServiceDefinition def;
    int rc = read_record(name, &def);
    if (rc != 0) return rc;
    if (running_pid(def) > 0) return kServiceAlreadyRunning;
    // The record comes before the exec: a start killed or failed in
    // between leaves nothing running that no stop could find.
    int pid = -1;
    HeldStart held;
    uint64_t begun = monotonic_us();
    rc = held.spawn(def.exe_path, dir_of(def.exe_path), &pid);
    times_.launch_ms = elapsed_ms(begun);
    if (rc != 0) return rc;
    begun = monotonic_us();
    rc = write_whole(pid_path(name), std::to_string(pid) + "\n", Keep::until_restart);
    times_.record_ms = elapsed_ms(begun);
    if (rc != 0) return rc;  // held ends the waiting process
    begun = monotonic_us();
    rc = held.release();
    times_.launch_ms += elapsed_ms(begun);
    if (rc != 0) unlink(pid_path(name).c_str());
    return rc;
  }

  StartTimes last_start_times() const override { return times_; }

  int stop(const std::string& name) override { return signal_service(name, SIGTERM); }
  int kill(const std::string& name) override { return signal_service(name, SIGKILL); }

  int remove(const std::string& name) override {
    if (!valid_service_name(name)) return 22;
    if (!file_exists(record_path(name))) return kServiceDoesNotExist;
    unlink(pid_path(name).c_str());
    return unlink(record_path(name).c_str()) == 0 ? 0 : map_errno(errno);
  }

 private:
  std::string record_path(const std::string& name) const { return dir_ + "/" + name + ".service"; }
  std::string pid_path(const std::string& name) const { return dir_ + "/" + name + ".pid"; }

  int write_record(const ServiceDefinition& def) {
    std::string text = "name=" + def.name + "\ndisplay=" + def.display_name + "\ndescription=" + def.description +
                       "\nexe=" + def.exe_path + "\nmainonly=" + (def.stop_main_process_only ? "1" : "0") + "\n";
    return write_whole(record_path(def.name), text);
  }

  int read_record(const std::string& name, ServiceDefinition* def) {
    if (!valid_service_name(name)) return 22;
    std::string text;
    int rc = read_whole(record_path(name), &text);
    if (rc == 2) return kServiceDoesNotExist;
    if (rc != 0) return rc;
    std::map<std::string, std::string> kv;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    def->name = name;
    def->display_name = kv["display"];
    def->description = kv["description"];
    def->exe_path = kv["exe"];
    def->stop_main_process_only = kv["mainonly"] == "1";
    return def->exe_path.empty() ? 13 : 0;  // 13: the record is damaged
  }

  // The recorded pid when that process still runs the service's program.
  int running_pid(const ServiceDefinition& def) {
    std::string text;
    if (read_whole(pid_path(def.name), &text) != 0) return -1;
    char* end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || pid <= 0 || pid > 0x3FFFFFFF) return -1;
    return process_runs_exe(static_cast<int>(pid), def.exe_path) ? static_cast<int>(pid) : -1;
  }

  int signal_service(const std::string& name, int signo) {
    ServiceDefinition def;
    int rc = read_record(name, &def);
    if (rc != 0) return rc;
    int pid = running_pid(def);
    if (pid <= 0) return kServiceNotActive;
    return signal_process(pid, signo);
  }

  std::string dir_;
  int dir_error_ = 0;
  StartTimes times_;
};

// ---- systemd backend --------------------------------------------------

// A path for ExecStart: quoted, with the characters systemd unquotes escaped.
std::string unit_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a specifier otherwise
    out += c;
  }
  return out + "\"";
}

// A path for WorkingDirectory, which systemd takes whole and never unquotes:
// only specifiers are escaped.
std::string unit_path_value(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

class SystemdServiceControl : public ServiceControl {
 public:
  SystemdServiceControl(const std::string& unit_dir, const std::string& systemctl)
      : dir_(unit_dir), systemctl_(systemctl) {}

  int create(const ServiceDefinition& def) override {
    if (!valid_definition(def)) return 22;
    if (file_exists(unit_path(def.name))) return kServiceExists;
    int rc = write_unit(def);
    if (rc == 0) rc = systemctl({"daemon-reload"});
    if (rc == 0) rc = systemctl({"enable", unit(def.name)});
    return rc;
  }

  int change_config(const ServiceDefinition& def) override {
    if (!valid_definition(def)) return 22;
    std::string text;
    int rc = read_whole(unit_path(def.name), &text);
    if (rc == 2) return kServiceDoesNotExist;
    if (rc != 0) return rc;
    std::string changed = with_managed_lines(text, def);
    if (changed == text) return 0;
    rc = write_whole(unit_path(def.name), changed);
    return rc == 0 ? systemctl({"daemon-reload"}) : rc;
  }

  int query(const std::string& name, ServiceState* state) override {
    if (!valid_service_name(name)) return 22;
    if (!file_exists(unit_path(name))) return kServiceDoesNotExist;
    int status = -1;
    std::string out;
    int rc = spawn_and_wait_output({systemctl_, "is-active", unit(name)}, 256, &out, &status);
    if (rc != 0) return rc;
    std::string word = out.substr(0, out.find_first_of(" \r\n"));
    if (word == "active" || word == "reloading") {
      *state = ServiceState::running;
    } else if (word == "activating") {
      *state = ServiceState::start_pending;
    } else if (word == "deactivating") {
      *state = ServiceState::stop_pending;
    } else if (word.empty()) {
      *state = status == 0 ? ServiceState::running : ServiceState::stopped;
    } else {
      *state = ServiceState::stopped;  // inactive, failed, maintenance ...
    }
    return 0;
  }

  int start(const std::string& name) override { return act(name, {"start", "--no-block"}); }
  int stop(const std::string& name) override { return act(name, {"stop", "--no-block"}); }
  // The main process only: the update service's loader runs in its unit and
  // must survive the kill it asks for.
  int kill(const std::string& name) override {
    return act(name, {"kill", "--kill-whom=main", "--signal=SIGKILL"});
  }

  int remove(const std::string& name) override {
    if (!valid_service_name(name)) return 22;
    if (!file_exists(unit_path(name))) return kServiceDoesNotExist;
    systemctl({"disable", unit(name)});
    if (unlink(unit_path(name).c_str()) != 0) return map_errno(errno);
    return systemctl({"daemon-reload"});
  }

 private:
  static std::string unit(const std::string& name) { return name + ".service"; }
  std::string unit_path(const std::string& name) const { return dir_ + "/" + unit(name); }

  int write_unit(const ServiceDefinition& def) {
    std::string text = "# " + def.display_name + "\n[Unit]\nDescription=" + def.description +
                       "\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\nType=notify\n"
                       "NotifyAccess=main\nExecStart=" + unit_quote(def.exe_path) +
                       "\nWorkingDirectory=" + unit_path_value(dir_of(def.exe_path)) +
                       "\nKillSignal=SIGTERM\nTimeoutStopSec=30\nUMask=0077\nLimitNOFILE=65536\n"
                       "Restart=on-failure\nRestartSec=5\n";
    if (def.stop_main_process_only) text += "KillMode=process\n";
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return write_whole(unit_path(def.name), text);
  }

  // The unit text with the lines the service manages in its [Service]
  // section set to def's values: each replaced where it stands, added at the
  // section's end when missing (KillMode removed when the definition has no
  // stop rule); every other line as it was.
  static std::string with_managed_lines(const std::string& text, const ServiceDefinition& def) {
    struct Managed {
      const char* key;
      std::string value;  // empty: the line must not be there
      bool done;
    };
    Managed managed[] = {{"ExecStart=", unit_quote(def.exe_path), false},
                         {"WorkingDirectory=", unit_path_value(dir_of(def.exe_path)), false},
                         {"KillMode=", def.stop_main_process_only ? "process" : "", false},
                         // A killed service (the out-of-memory killer) comes back; one the
                         // loader stops cleanly stays stopped.
                         {"Restart=", "on-failure", false},
                         {"RestartSec=", "5", false}};
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> out;
    bool in_service = false;
    bool service_seen = false;
    auto add_missing = [&] {
      // Before the blank lines that end the section.
      size_t at = out.size();
      while (at > 0 && out[at - 1].empty()) --at;
      for (Managed& m : managed) {
        if (!m.done && !m.value.empty()) out.insert(out.begin() + static_cast<long>(at++), m.key + m.value);
        m.done = true;
      }
    };
    for (const std::string& line : lines) {
      if (!line.empty() && line[0] == '[') {
        if (in_service) add_missing();
        in_service = line == "[Service]";
        service_seen = service_seen || in_service;
        out.push_back(line);
        continue;
      }
      bool replaced = false;
      if (in_service) {
        for (Managed& m : managed) {
          if (line.compare(0, strlen(m.key), m.key) != 0) continue;
          if (!m.done && !m.value.empty()) out.push_back(m.key + m.value);
          m.done = true;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(line);
    }
    if (!service_seen) out.push_back("[Service]");
    if (in_service || !service_seen) add_missing();
    std::string result;
    for (const std::string& line : out) result += line + "\n";
    return result;
  }

  int run(const std::vector<std::string>& argv, int* status) { return spawn_and_wait(argv, status); }

  // systemctl with args; a non-zero exit becomes 1053 (the service did not
  // respond to the control), so callers log a failure.
  int systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), systemctl_);
    int status = -1;
    int rc = run(args, &status);
    if (rc != 0) return rc;
    return status == 0 ? 0 : 1053;
  }

  int act(const std::string& name, std::vector<std::string> verb) {
    if (!valid_service_name(name)) return 22;
    if (!file_exists(unit_path(name))) return kServiceDoesNotExist;
    verb.push_back(unit(name));
    return systemctl(verb);
  }

  std::string dir_;
  std::string systemctl_;
};

}  // namespace

bool valid_service_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool systemd_running() { return file_exists("/run/systemd/system"); }

std::unique_ptr<ServiceControl> make_process_service_control(const std::string& state_dir) {
  return std::unique_ptr<ServiceControl>(new ProcessServiceControl(state_dir));
}

std::unique_ptr<ServiceControl> make_systemd_service_control(const std::string& unit_dir,
                                                             const std::string& systemctl) {
  return std::unique_ptr<ServiceControl>(new SystemdServiceControl(unit_dir, systemctl));
}

}  // namespace plat

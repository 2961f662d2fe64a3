// The other user of the host whom the benchmarks play beside the agent:
// children of a root run drop to "nobody" and flood, spray or hold sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace bench {

// An account's record kept apart: getpwnam answers in one record of the
// process that its next lookup of any account overwrites, so a pointer to
// it kept beside a second lookup would name the second account. Its texts
// are its own. The name, the uid and the gid are what the benchmarks use.
class KeptAccount {
 public:
  explicit KeptAccount(const passwd& account)
      : name_(account.pw_name), dir_(account.pw_dir != nullptr ? account.pw_dir : ""),
        shell_(account.pw_shell != nullptr ? account.pw_shell : "") {
    record_.pw_name = name_.data();
    record_.pw_passwd = empty_.data();
    record_.pw_uid = account.pw_uid;
    record_.pw_gid = account.pw_gid;
    record_.pw_gecos = empty_.data();
    record_.pw_dir = dir_.data();
    record_.pw_shell = shell_.data();
  }
  KeptAccount(const KeptAccount&) = delete;
  KeptAccount& operator=(const KeptAccount&) = delete;
  const passwd& record() const { return record_; }

 private:
  std::string name_, dir_, shell_, empty_;
  passwd record_{};
};

// The record of the account `name`, kept for the whole run (none when the
// host has no such account).
inline const passwd* KeptAccountNamed(const char* name) {
  static std::map<std::string, std::unique_ptr<KeptAccount>> kept;
  const auto it = kept.find(name);
  if (it != kept.end()) return &it->second->record();
  const passwd* account = ::getpwnam(name);
  if (account == nullptr) return nullptr;
  return &kept.emplace(name, std::make_unique<KeptAccount>(*account)).first->second->record();
}

// The account "nobody"; none, and the benchmark skipped with the reason,
// when the run is not root's (only root can play another user) or the host
// has no such account.
inline const passwd* NobodyOrSkip(benchmark::State& state) {
  const passwd* nobody = KeptAccountNamed("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    state.SkipWithError("needs root and the user nobody");
    return nullptr;
  }
  return nobody;
}

// In a forked child: becomes `user` (its group first), or ends with `code`.
// Async-signal-safe, as a child of the benchmark's threaded process must be.
inline void BecomeOrExit(const passwd& user, int code = 100) {
  if (::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(code);
}

// The IPv4 socket address of `address` (host order) and `port`.
inline sockaddr_in Ipv4At(std::uint32_t address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  return at;
}

}  // namespace bench

// Who a database password may go to. On this machine a TCP port is held by
// whichever account listened there first: while the database server is
// down (an upgrade, a crash, a boot) any account may take its port and
// greet as the server. So before a database client of the service, or a
// tool it starts, connects over TCP to an address of this machine, the
// listener's owner (as the kernel tells it) must be an account trusted as a
// database server: root, the service's own account, the server's usual
// account (`mysql` for MySQL and MariaDB, `mssql` for SQL Server) where it
// exists, or one named in [Database] ServerAccounts. Otherwise nothing is
// sent: the caller gets plat::err::kWsaAccess and a text naming the holder,
// and one WARN line says the same, at most once an hour for each address,
// port and holder.
//
// Any thread may call these (the WARN record is shared under a lock).
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

enum class DbServerKind { kMysql, kSqlServer };

constexpr uint64_t kDbServerWarnEveryUs = 3600ull * 1000000;

// The account a server of kind usually runs as: "mysql" or "mssql".
const char* default_db_server_account(DbServerKind kind);

// Whether uid may hold a database server's port: root, this process's
// account, the kind's usual account, or one named in accounts (names
// separated by commas or blanks; the setting's value).
bool trusted_db_server_uid(DbServerKind kind, uint32_t uid, const std::string& accounts);

// The numeric address a connection to host goes to: host itself when it is
// one (IPv6 in brackets or not), else the first IPv4 address it resolves
// to. 0, or the resolver's code with *why.
int32_t resolve_db_host(const std::string& host, std::string* addr, std::string* why);

// Before connecting to host:port: the numeric address the connection must
// go to (*addr; host resolved once, here, so that the client cannot reach
// another address than the one checked) and, when it is on this machine,
// whether its listener may be sent a password. 0, kWsaAccess with *why
// naming the holder, kWsaConnRefused when nothing listens there, or the
// resolver's code with *why (resolve_db_host).
// checked_again: the caller checks the connection once made, before it
// sends a byte (check_db_connection), so a port nobody listens on yet is
// left to that check and to the connect's own error.
int32_t check_db_server(DbServerKind kind, const std::string& host, uint16_t port, std::string* addr,
                        std::string* why, bool checked_again = false);

// Once the connected socket sock is connected and before a byte is read or
// sent on it: the same check for the listener (or the account that
// accepted) at its other end. 0 or kWsaAccess with *why.
int32_t check_db_connection(DbServerKind kind, int sock, std::string* why);

}  // namespace vantorel

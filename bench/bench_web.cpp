// The web server beside nginx: requests per second with wrk for a small
// file and for a CGI, at 1, 16 and 100 concurrent clients, every request
// on a new connection ("Connection: close", as the unit's HTTP/1.0 server
// answers one request per connection). nginx serves the same file from the
// same directory in the same run; the ratio (unit / nginx) is the figure.
//
// Usage: bench_web [seconds per run, default 3]. Needs wrk and nginx
// (scripts/setup installs both); a missing one is reported and skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/fileio.h"
#include "web/webapi.h"
#include "web/webproc.h"
#include "web/wserver_listen.h"

namespace {

// bench.cgi: a small dynamic page, written as the unit's CGIs write theirs.
void bench_cgi(int sock, int argc, char **argv) {
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  strcpy(header.content_type, "text/plain");
  char body[128];
  int length = snprintf(body, sizeof body, "value=%s count=%d\r\n", argc > 0 ? argv[0] : "", argc);
  header.content_length = length;
  if (http_send_response_header(sock, &header) == 0) http_put_line(sock, body, length);
}

std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

bool have(const char *program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Requests per second that wrk reports, -1 when it failed.
double wrk(const std::string &url, int clients, int seconds) {
  int threads = clients < 4 ? clients : 4;
  std::string out =
      run("wrk -t" + std::to_string(threads) + " -c" + std::to_string(clients) + " -d" +
          std::to_string(seconds) + "s -H 'Connection: close' " + url + " 2>&1");
  size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    fprintf(stderr, "wrk output:\n%s\n", out.c_str());
    return -1;
  }
  size_t errors = out.find("Non-2xx or 3xx responses:");
  if (errors != std::string::npos) fprintf(stderr, "wrk: %s", out.substr(errors, 60).c_str());
  return atof(out.c_str() + at + 13);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

pid_t start_nginx(const std::string &dir, int port) {
  std::ofstream(dir + "/nginx.conf")
      << "worker_processes auto;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n"
         "  access_log off;\n  keepalive_timeout 0;\n"
         "  client_body_temp_path "
      << dir
      << "/tmp-body;\n"
         "  proxy_temp_path "
      << dir
      << "/tmp-proxy;\n"
         "  fastcgi_temp_path "
      << dir
      << "/tmp-fastcgi;\n"
         "  uwsgi_temp_path "
      << dir
      << "/tmp-uwsgi;\n"
         "  scgi_temp_path "
      << dir
      << "/tmp-scgi;\n"
         "  types { text/html html; }\n"
         "  server { listen 127.0.0.1:"
      << port << "; root " << dir << "/www; }\n}\n";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-g",
           "daemon off;", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait (bounded) until it answers.
  for (int i = 0; i < 100; i++) {
    std::string code =
        run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
            "/index.html");
    if (code == "200") return pid;
    usleep(50000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 3;
  if (seconds < 1) seconds = 1;
  if (!have("wrk")) {
    fprintf(stderr, "bench_web: wrk is not installed (scripts/setup installs it)\n");
    return 0;
  }
  logger_init("/tool/nil");
  logger_enable_output(1);
  char tmpl[] = "/tmp/bench-web-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  chmod(dir.c_str(), 0755);  // nginx's workers read it as another user
  mkdir((dir + "/www").c_str(), 0755);
  std::string page(612, 'x');  // a small page, the size of nginx's welcome page
  std::ofstream(dir + "/www/index.html") << page;
  chmod((dir + "/www/index.html").c_str(), 0644);

  if (fileio_mount((dir + "/www").c_str(), "/hdd0", "hostdir") != 0 || wserver_init() != 0)
    return 1;
  static const char *names[] = {"value", nullptr};
  static const char *defaults[] = {"42", nullptr};
  webproc_register_cgi("bench.cgi", bench_cgi, names, defaults);
  int unit_port = wserver_listen_start_host("127.0.0.1", 0);
  if (unit_port <= 0) return 1;
  std::string unit = "http://127.0.0.1:" + std::to_string(unit_port);

  pid_t nginx = -1;
  int nginx_port = free_port();
  if (have("nginx"))
    nginx = start_nginx(dir, nginx_port);
  else
    fprintf(stderr, "bench_web: nginx is not installed; no ratio\n");
  std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/index.html";

  printf("%-28s %8s %12s %12s %8s\n", "test", "clients", "unit req/s", "nginx req/s", "ratio");
  for (int clients : {1, 16, 100}) {
    double nginx_rate = nginx > 0 ? wrk(nginx_url, clients, seconds) : -1;
    double file_rate = wrk(unit + "/index.html", clients, seconds);
    double cgi_rate = wrk(unit + "/bench.cgi?value=7", clients, seconds);
    printf("%-28s %8d %12.0f %12.0f %8.2f\n", "small file (612 bytes)", clients, file_rate,
           nginx_rate, nginx_rate > 0 ? file_rate / nginx_rate : 0.0);
    printf("%-28s %8d %12.0f %12.0f %8.2f\n", "CGI (bench.cgi)", clients, cgi_rate, nginx_rate,
           nginx_rate > 0 ? cgi_rate / nginx_rate : 0.0);
    fflush(stdout);
  }

  if (nginx > 0) {
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
  }
  wserver_listen_stop();
  fileio_umount("/hdd0");
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0)
    fprintf(stderr, "bench_web: could not remove %s\n", dir.c_str());
  return 0;
}

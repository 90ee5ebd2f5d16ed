// The live picture server beside nginx: 100 concurrent clients of one
// camera's multipart stream (display_pic.cgi?cam=1), the pictures per
// second delivered to them all and the server's CPU time per client; nginx
// serves the same JPEG file in the same run to 100 keep-alive clients (wrk),
// with its pictures per second and its CPU time per client.
//
// Two ways to run the unit side:
// - with the path of the `unit` program: the real unit on a fresh data
//   directory (simulated camera, compression engine, web server), its CPU
//   read from /proc; nginx serves a picture the unit made;
// - without it: in this process, the web server, the image requests and a
//   stand-in engine that answers every collection with a copy of one real
//   JPEG (320 x 240, made with cjpeg); the CPU time of this process
//   (getrusage) is the server's, engine stand-in included.
// The clients run in a child process. Each session collects at most 25
// pictures a second (the default transmission profile); nginx is not
// paced, so the CPU per picture is the fair figure and is printed too.
//
// Usage: bench_live [seconds, default 5] [clients, default 100] [unit
// program]. Needs cjpeg, curl, wrk and nginx (scripts/setup installs them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compress/img_struct.h"
#include "compress/imgrequest.h"
#include "compress/jfif.h"
#include "compress/reqgen.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "platform/fileio.h"
#include "web/realm.h"
#include "web/webproc.h"
#include "web/wserver_listen.h"

namespace {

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

double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user and system) of one process, from /proc.
double cpu_seconds_of(const std::string &pid) {
  const double hz = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    std::vector<std::string> fields;
    size_t p = close_paren + 2;
    while (p < stat.size()) {
      size_t q = stat.find(' ', p);
      if (q == std::string::npos) q = stat.size();
      fields.push_back(stat.substr(p, q - p));
      p = q + 1;
    }
    if (fields.size() > 12) total += (atof(fields[11].c_str()) + atof(fields[12].c_str())) / hz;
  }
  return total;
}

// CPU seconds of nginx: its master and workers (its process group).
double cpu_seconds_of_nginx(pid_t master) {
  double total = 0;
  std::string list = run("pgrep -g $(ps -o pgid= -p " + std::to_string(master) + ") nginx");
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string pid = list.substr(start, end - start);
    start = end + 1;
    if (!pid.empty()) total += cpu_seconds_of(pid);
  }
  return total;
}

// ---- the engine stand-in -------------------------------------------------------------

pic_header g_header{};
std::vector<uint8_t> g_scan;
std::atomic<bool> g_running{true};

bool load_picture(const std::string &jpeg_path) {
  std::ifstream in(jpeg_path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 4) return false;
  int offset = parse_jfif_header(file.data(), &g_header, uint32_t(file.size()), nullptr, nullptr,
                                 nullptr, 0);
  if (offset <= 0) return false;
  size_t end = file.size();
  if (file[end - 2] == 0xFF && file[end - 1] == 0xD9) end -= 2;
  g_scan.assign(file.begin() + offset, file.begin() + long(end));
  return true;
}

img_struct *produce(int camera) {
  img_struct *img = imgrequest_alloc_sized_image_structure(int32_t(g_scan.size() + 64));
  if (img == nullptr) return nullptr;
  pic_header *h = img_pic(img);
  *h = g_header;
  h->magic = PIC_HEADER_MAGIC;
  h->kind = 1;
  h->camera = uint32_t(camera);
  h->text_length = 0;
  memcpy(reinterpret_cast<uint8_t *>(h) + PIC_HEADER_SIZE, g_scan.data(), g_scan.size());
  pic_stamp_header(h, uint32_t(g_scan.size()));
  return img;
}

void engine_loop() {
  while (g_running) {
    imgrequest_engine_request req{};
    int64_t no = imgrequest_get_next_schedule(0, &req, -1, timerfn_get_ms());
    if (no <= 0) {
      usleep(500);
      continue;
    }
    std::vector<imgrequest_image> images;
    for (const imgrequest_engine_stream &st : req.streams) {
      if (!st.active) continue;
      for (int t = 0; t < st.n_types; t++) {
        img_struct *img = produce(req.camera);
        if (img != nullptr) images.push_back({st.resolution, st.compress_type[t], img});
      }
    }
    imgrequest_distribute_images(0, uint32_t(no), images.data(), int(images.size()));
  }
}

// ---- the stream clients (run in a child process) -------------------------------------

// Connects count clients to the stream and counts the parts they receive
// for the given seconds; the total goes to fd.
void stream_clients(int port, int count, int seconds, int fd, const std::string &authorization) {
  std::vector<pollfd> polls;
  std::vector<std::string> tails(static_cast<size_t>(count), std::string());
  const std::string request = "GET /display_pic.cgi?cam=1 HTTP/1.0\r\n" + authorization + "\r\n";
  for (int i = 0; i < count; i++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      close(s);
      continue;
    }
    polls.push_back({s, POLLIN, 0});
  }
  // Settle for a second (every session starts), then count.
  uint64_t parts = 0;
  const std::string marker = "Content-Type: image/jpeg";
  std::vector<char> buffer(1 << 16);
  for (int phase = 0; phase < 2; phase++) {
    const time_t end = time(nullptr) + (phase == 0 ? 1 : seconds);
    while (time(nullptr) < end) {
      if (poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (size_t i = 0; i < polls.size(); i++) {
        if (!(polls[i].revents & POLLIN)) continue;
        ssize_t n = recv(polls[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        std::string text = tails[i] + std::string(buffer.data(), size_t(n));
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
          if (phase == 1) parts++;
        tails[i] = text.substr(text.size() > marker.size() ? text.size() - marker.size() + 1 : 0);
      }
    }
  }
  for (pollfd &p : polls) close(p.fd);
  if (write(fd, &parts, sizeof parts) != sizeof parts) _exit(1);
}

pid_t start_nginx(const std::string &dir, int port) {
  std::ofstream(dir + "/nginx.conf")
      << "worker_processes auto;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n"
         "  access_log off;\n  client_body_temp_path " << dir << "/tb;\n  proxy_temp_path "
      << dir << "/tp;\n  fastcgi_temp_path " << dir << "/tf;\n  uwsgi_temp_path " << dir
      << "/tu;\n  scgi_temp_path " << dir << "/ts;\n  types { image/jpeg jpg; }\n"
         "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www; }\n}\n";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-g",
           "daemon off;", static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100; i++) {
    if (run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
            "/pic.jpg") == "200")
      return pid;
    usleep(50000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Runs the stream clients in a child for seconds (after a settling second)
// and returns the parts they received; *cpu gets the server's CPU seconds
// over the counted seconds (cpu_now measures them).
uint64_t measure(int port, int clients, int seconds, const std::string &authorization,
                 const std::function<double()> &cpu_now, double *cpu) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    stream_clients(port, clients, seconds, fds[1], authorization);
    _exit(0);
  }
  close(fds[1]);
  usleep(1000000);
  const double cpu1 = cpu_now();
  uint64_t parts = 0;
  if (read(fds[0], &parts, sizeof parts) != sizeof parts) parts = 0;
  *cpu = cpu_now() - cpu1;
  waitpid(child, nullptr, 0);
  close(fds[0]);
  return parts;
}

// The real unit program: started on a fresh data directory (a board with
// the TW9910 decoder in front of the simulated cameras) with a port offset
// and an administrator password; its pid, or -1.
pid_t start_unit(const std::string &binary, const std::string &dir, int *web_port) {
  const std::string data = dir + "/unit-data";
  mkdir(data.c_str(), 0755);
  std::ofstream(data + "/board.ini") << "tw9910 = 1\ntvp5158 = 0\ngv7601 = 0\nfms6501 = 1\nsdi_input = 0\n";
  std::ofstream(dir + "/admin-password") << "bench-password\n";
  const int port = free_port();
  *web_port = port;
  const std::string offset = std::to_string(port - 80);
  const std::string log = dir + "/unit.log";
  pid_t pid = fork();
  if (pid == 0) {
    FILE *out = freopen(log.c_str(), "w", stdout);
    (void)out;
    dup2(1, 2);
    execl(binary.c_str(), binary.c_str(), "--data", data.c_str(), "--port-offset", offset.c_str(),
          "--admin-password-file", (dir + "/admin-password").c_str(), "--console", "stdio",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 300; i++) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("MAIN: unit running") != std::string::npos) return pid;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 5;
  const int clients = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 100;
  const std::string unit_binary = argc > 3 ? argv[3] : "";
  if (!have("cjpeg")) {
    fprintf(stderr, "bench_live: cjpeg is not installed (scripts/setup installs it)\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  logger_init("/tool/nil");
  logger_enable_output(1);
  char tmpl[] = "/tmp/bench-live-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  mkdir((dir + "/www").c_str(), 0755);
  const std::string jpeg = dir + "/www/pic.jpg";

  uint64_t parts = 0;
  double server_cpu = 0;
  pid_t unit = -1;
  std::thread engine;
  if (!unit_binary.empty()) {
    // The real unit: its camera, engine and web server; nginx then serves
    // a picture the unit made.
    int port = 0;
    unit = start_unit(unit_binary, dir, &port);
    if (unit < 0) {
      fprintf(stderr, "bench_live: the unit did not start (%s/unit.log)\n", dir.c_str());
      return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    run("curl -s --max-time 10 -u admin:bench-password -o '" + jpeg + "' '" + base +
        "/display_pic.cgi?cam=1&fields=1'");
    const std::string pid = std::to_string(unit);
    // "admin:bench-password" in Base64.
    parts = measure(port, clients, seconds, "Authorization: Basic YWRtaW46YmVuY2gtcGFzc3dvcmQ=\r\n",
                    [&] { return cpu_seconds_of(pid); }, &server_cpu);
  } else {
    // In this process: the web server, the image requests and the engine
    // stand-in over one JPEG made with cjpeg.
    {
      std::ofstream ppm(dir + "/pic.ppm", std::ios::binary);
      ppm << "P6\n320 240\n255\n";
      for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) ppm.put(char(x)).put(char(y)).put(char((x ^ y) & 0xFF));
    }
    if (system(("cjpeg -quality 75 '" + dir + "/pic.ppm' > '" + jpeg + "'").c_str()) != 0 ||
        !load_picture(jpeg)) {
      fprintf(stderr, "bench_live: could not make the picture\n");
      return 1;
    }
    ints_arm_init();
    imgrequest_config c = imgrequest_default_config();
    c.max_collect_buffs = 512;
    c.max_pic_size = 128 * 1024;
    c.cameras = 4;
    c.codecs = 1;
    c.codec_mask = 1;
    imgrequest_configure(&c);
    if (imgrequest_init() != 0 || fileio_mount((dir + "/www").c_str(), "/hdd0", "hostdir") != 0 ||
        wserver_init() != 0) {
      fprintf(stderr, "bench_live: could not start the image requests or the web server\n");
      return 1;
    }
    realm_clear();  // no logins in this process
    engine = std::thread(engine_loop);
    const int unit_port = wserver_listen_start_host("127.0.0.1", 0);
    if (unit_port <= 0) return 1;
    parts = measure(unit_port, clients, seconds, "", cpu_seconds_self, &server_cpu);
  }
  chmod(jpeg.c_str(), 0644);
  const double unit_pps = double(parts) / seconds;
  const double unit_cpu_per_client = server_cpu / seconds / clients;  // CPU s per s per client

  // nginx: the same file to the same number of keep-alive clients.
  double nginx_pps = -1, nginx_cpu_per_client = -1;
  if (have("nginx") && have("wrk")) {
    const int nginx_port = free_port();
    pid_t nginx = start_nginx(dir, nginx_port);
    if (nginx > 0) {
      const double n0 = cpu_seconds_of_nginx(nginx);
      std::string out = run("wrk -t4 -c" + std::to_string(clients) + " -d" + std::to_string(seconds) +
                            "s http://127.0.0.1:" + std::to_string(nginx_port) + "/pic.jpg 2>&1");
      const double n1 = cpu_seconds_of_nginx(nginx);
      size_t at = out.find("Requests/sec:");
      if (at != std::string::npos) nginx_pps = atof(out.c_str() + at + 13);
      nginx_cpu_per_client = (n1 - n0) / seconds / clients;
      kill(nginx, SIGTERM);
      waitpid(nginx, nullptr, 0);
    }
  } else {
    fprintf(stderr, "bench_live: nginx or wrk is not installed; no ratio\n");
  }

  printf("%-10s %8s %14s %18s %18s\n", "server", "clients", "pictures/s", "CPU ms/s/client",
         "CPU us/picture");
  printf("%-10s %8d %14.0f %18.3f %18.1f\n", "unit", clients, unit_pps, unit_cpu_per_client * 1e3,
         unit_pps > 0 ? unit_cpu_per_client * clients / unit_pps * 1e6 : 0.0);
  if (nginx_pps > 0) {
    printf("%-10s %8d %14.0f %18.3f %18.1f\n", "nginx", clients, nginx_pps,
           nginx_cpu_per_client * 1e3, nginx_cpu_per_client * clients / nginx_pps * 1e6);
    const double unit_cost = unit_cpu_per_client * clients / unit_pps;
    const double nginx_cost = nginx_cpu_per_client * clients / nginx_pps;
    printf("ratio (unit / nginx): pictures/s %.3f, CPU per picture %.2f\n", unit_pps / nginx_pps,
           nginx_cost > 0 ? unit_cost / nginx_cost : 0.0);
  }
  fflush(stdout);
  g_running = false;
  if (engine.joinable()) {
    engine.join();
    wserver_listen_stop();
    fileio_umount("/hdd0");
  }
  if (unit > 0) {
    kill(unit, SIGTERM);
    waitpid(unit, nullptr, 0);
  }
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  _exit(0);  // service threads still run; no static destructors
}

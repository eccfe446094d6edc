// A network of nodes on one machine, set up, filled, hit by a failure wave and repaired with the
// library's own calls; it prints what each phase took and checks every store at the end.
//
//   quorvel_network N K ITEMS SHARE_DOWN [--wanted W] [--jobs J] [--dir DIR] [--seed S] [--setup PATH]
//
// N nodes, each in DIR/nodeI with its own copy of quorvel-setup in DIR/nodeI/bin (run there once, so
// each has its store, identity and config.json, whose port is then set to 20000 + I), each registered
// with K other nodes drawn at random, each creating ITEMS owned items (create_owned_item, wanting W
// plinkets, 10 by default) and placing them (place_item). Then a share SHARE_DOWN of the nodes goes
// down: every node that is up records kFailingMinTries rounds of contacts with its peers and plinkets
// (record_contacts: failures with the nodes that are down, successes with the rest). Repair passes
// follow, each running drop_failing_plinkets on every item and place_item on every item below its count
// (get_items_below_wanted) on every node that is up, until every item of a node that is up holds its
// target: its wanted count, or all its answering peers where fewer exist, on distinct answering peers.
//
// The check at the end, on every store: plinkets name distinct existing peers, every address record
// verifies (verify_address_record) and names a peer that holds the item, one record per plinket, and
// the listing (flush_owned_data) shows each item's plinket count and wanted count as the store holds
// them; on the nodes that are up, every item holds its target. The goal is one repair pass; the program
// ends 0 when the check passes and the goal is met, 1 otherwise, 2 on a bad command line.
//
// Nodes are worked on in J processes at once (default: one per CPU); each takes every J-th node and
// uses the library on it with set_program_directory and chdir (working files are relative to the
// working directory). Without --dir the network is made in a new folder under the temporary directory
// and removed at the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFirstPort = 20000;
constexpr int kMaxPasses = 25;
constexpr std::size_t kItemBytes = 4096;

struct Options {
  int nodes = 0;
  int peers = 0;
  int items = 0;
  double share_down = 0;
  std::int64_t wanted = 10;
  int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fs::path dir;
  std::uint64_t seed = 1;
  fs::path setup = QUORVEL_SETUP_EXE;
};

struct Node {
  fs::path dir;  // working directory; the program directory is dir/bin
  int port = 0;
  std::string key;                 // its public key text
  std::vector<std::size_t> peers;  // the nodes it registered
  bool down = false;
};

// What workers report: counters summed over nodes, histograms (value: how many items), and a few lines.
struct Report {
  std::map<std::string, std::int64_t> counters;
  std::map<std::string, std::map<std::int64_t, std::int64_t>> histograms;
  std::vector<std::string> lines;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 5) return std::nullopt;
  Options options;
  try {
    options.nodes = std::stoi(argv[1]);
    options.peers = std::stoi(argv[2]);
    options.items = std::stoi(argv[3]);
    options.share_down = std::stod(argv[4]);
    for (int i = 5; i + 1 < argc; i += 2) {
      const std::string flag = argv[i], value = argv[i + 1];
      if (flag == "--wanted") {
        options.wanted = std::stoll(value);
      } else if (flag == "--jobs") {
        options.jobs = std::stoi(value);
      } else if (flag == "--dir") {
        options.dir = value;
      } else if (flag == "--seed") {
        options.seed = std::stoull(value);
      } else if (flag == "--setup") {
        options.setup = value;
      } else {
        return std::nullopt;
      }
    }
    if ((argc - 5) % 2 != 0) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (options.nodes < 2 || options.peers < 1 || options.peers >= options.nodes || options.items < 0 ||
      options.share_down < 0 || options.share_down > 1 || options.wanted < 0 || options.jobs < 1) {
    return std::nullopt;
  }
  return options;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs quorvel-setup from node.dir with its output in setup.log; returns its pid.
pid_t start_setup(const Node& node) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open((node.dir / "setup.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  if (::chdir(node.dir.c_str()) != 0) ::_exit(127);
  const std::string exe = (node.dir / "bin" / "quorvel-setup").string();
  ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Sets up every node: its folder, its copy of quorvel-setup, one setup run (at most `jobs` at once), its
// port in config.json and its public key text. False, with a line, when a setup fails.
bool set_up_nodes(std::vector<Node>& nodes, const Options& options) {
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0;
  bool ok = true;
  while (next < nodes.size() || !running.empty()) {
    while (next < nodes.size() && running.size() < static_cast<std::size_t>(options.jobs)) {
      Node& node = nodes[next];
      fs::create_directories(node.dir / "bin");
      fs::copy_file(options.setup, node.dir / "bin" / "quorvel-setup", fs::copy_options::overwrite_existing);
      running[start_setup(node)] = next++;
    }
    int wait_status = 0;
    const pid_t pid = ::wait(&wait_status);
    if (pid < 0) break;
    const std::size_t index = running.at(pid);
    running.erase(pid);
    if (exit_status(wait_status) != 0) {
      std::cout << "setup of node " << index << " ended with status " << exit_status(wait_status) << ", see "
                << (nodes[index].dir / "setup.log").string() << "\n";
      ok = false;
    }
  }
  if (!ok) return false;
  for (Node& node : nodes) {
    std::string config = read_whole(node.dir / "config.json");
    const std::string port_line = "\"port\": 16384,";
    const std::size_t at = config.find(port_line);
    if (at == std::string::npos) {
      std::cout << "config.json of " << node.dir.string() << " has no default port line\n";
      return false;
    }
    config.replace(at, port_line.size(), "\"port\": " + std::to_string(node.port) + ",");
    std::ofstream(node.dir / "config.json", std::ios::binary | std::ios::trunc) << config;
    node.key = read_whole(node.dir / "public_key");
  }
  return true;
}

// Runs `work` on every node (those that are down too when `also_down`), in `jobs` processes: node i in
// process i % jobs, each with the store and working directory of its node. Returns the reports summed.
Report for_each_node(const std::vector<Node>& nodes, int jobs, bool also_down,
                     const std::function<void(const Node&, Report&)>& work) {
  std::vector<std::pair<pid_t, int>> workers;
  for (int w = 0; w < jobs && static_cast<std::size_t>(w) < nodes.size(); ++w) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Report report;
      // The library's lines: placements and registrations talk; only the errors are kept.
      quorvel::set_line_sink([&report](quorvel::LineKind kind, std::string_view line) {
        if (kind != quorvel::LineKind::kError) return;
        ++report.counters["error lines"];
        if (report.lines.size() < 3) report.lines.emplace_back(line);
      });
      for (std::size_t i = static_cast<std::size_t>(w); i < nodes.size();
           i += static_cast<std::size_t>(jobs)) {
        if (nodes[i].down && !also_down) continue;
        quorvel::set_program_directory(nodes[i].dir / "bin");
        if (::chdir(nodes[i].dir.c_str()) != 0) std::abort();
        try {
          work(nodes[i], report);
        } catch (const quorvel::Fatal& fatal) {
          ++report.counters["fatal"];
          report.lines.push_back("node " + nodes[i].dir.filename().string() + ": " + fatal.what());
        }
      }
      std::ostringstream out;
      for (const auto& [name, value] : report.counters) out << "c\t" << name << "\t" << value << "\n";
      for (const auto& [name, histogram] : report.histograms) {
        for (const auto& [value, count] : histogram)
          out << "h\t" << name << "\t" << value << "\t" << count << "\n";
      }
      for (const auto& line : report.lines) out << "l\t" << line << "\n";
      const std::string text = out.str();
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    workers.emplace_back(pid, fds[0]);
  }
  Report total;
  for (const auto& [pid, fd] : workers) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    if (exit_status(wait_status) != 0) {
      ++total.counters["failed workers"];
      total.lines.push_back("a worker ended with status " + std::to_string(exit_status(wait_status)));
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
      if (fields.size() == 3 && fields[0] == "c") total.counters[fields[1]] += std::stoll(fields[2]);
      if (fields.size() == 4 && fields[0] == "h")
        total.histograms[fields[1]][std::stoll(fields[2])] += std::stoll(fields[3]);
      if (fields.size() >= 2 && fields[0] == "l" && total.lines.size() < 10)
        total.lines.push_back(line.substr(2));
    }
  }
  return total;
}

// The store's view of a node's peers: answering ones (validated and not failing by the library's rule)
// and each peer's address.
struct PeerView {
  std::set<std::int64_t> answering;
  std::map<std::int64_t, std::tuple<std::string, std::string, std::string>> address;
};

PeerView peer_view() {
  PeerView view;
  for (const quorvel::Row& row : quorvel::query_all("SELECT id, ip, port, pubkey, connection_tries, "
                                                    "connection_fails, last_connection_unixtime FROM node")) {
    const std::int64_t id = quorvel::as_int(row[0]);
    const std::int64_t tries = quorvel::as_int(row[4]), fails = quorvel::as_int(row[5]);
    const bool failing = tries >= quorvel::kFailingMinTries && 2 * fails >= tries;
    const bool validated = quorvel::as_text(row[6]) != "0";
    if (validated && !failing) view.answering.insert(id);
    view.address[id] = {quorvel::as_text(row[1]), quorvel::as_text(row[2]), quorvel::as_text(row[3])};
  }
  return view;
}

// The nodes named by the item's plinkets, one entry per plinket.
std::vector<std::int64_t> plinket_nodes(std::int64_t dataid) {
  std::vector<std::int64_t> nodes;
  for (const quorvel::Row& row : quorvel::query_all("SELECT nodeid FROM plinket WHERE dataid = ?", {dataid}))
    nodes.push_back(quorvel::as_int(row[0]));
  return nodes;
}

// Distinct peers per item into `histogram`; with `answering_only`, only the peers that answer count.
void count_peers(Report& report, const std::string& histogram, bool answering_only) {
  const PeerView view = peer_view();
  for (const std::int64_t item : quorvel::get_owned_item_ids()) {
    std::set<std::int64_t> peers;
    for (const std::int64_t node : plinket_nodes(item)) {
      if (view.address.contains(node) && (!answering_only || view.answering.contains(node)))
        peers.insert(node);
    }
    ++report.histograms[histogram][static_cast<std::int64_t>(peers.size())];
  }
}

// The whole check of one store (see the top of this file); adds "items short" for the node's items that
// do not hold their target, and a counter per kind of disagreement.
void check_store(const Node& node, Report& report) {
  const PeerView view = peer_view();
  std::map<std::string, std::string> listed;  // name: "actual/wanted" as flush_owned_data shows it
  const auto previous = quorvel::set_line_sink([&listed](std::string_view line) {
    if (!line.starts_with("[")) return;
    const std::size_t close = line.find("] ");
    const std::size_t last = line.rfind(' ');
    if (close != std::string_view::npos && last != std::string_view::npos)
      listed[std::string(line.substr(1, close - 1))] = std::string(line.substr(last + 1));
  });
  quorvel::flush_owned_data();
  quorvel::set_line_sink(previous);

  for (const std::int64_t item : quorvel::get_owned_item_ids()) {
    ++report.counters["items checked"];
    const auto name = quorvel::get_link_data_by_dataid(item).value().name;
    const std::int64_t wanted = quorvel::get_wanted_plinkets(item).value_or(0);
    const auto nodes = plinket_nodes(item);
    const std::set<std::int64_t> holders(nodes.begin(), nodes.end());
    if (holders.size() != nodes.size()) ++report.counters["items with a peer twice"];
    if (listed[name] != std::to_string(nodes.size()) + "/" + std::to_string(wanted))
      ++report.counters["listing lines that disagree"];

    std::multiset<std::tuple<std::string, std::string, std::string>> held, recorded;
    for (const std::int64_t holder : holders) {
      if (!view.address.contains(holder)) {
        ++report.counters["plinkets on missing peers"];
      } else {
        held.insert(view.address.at(holder));
      }
    }
    for (const quorvel::AddressRecord& record : quorvel::get_address_records(item)) {
      if (!quorvel::verify_address_record(item, record)) ++report.counters["records that do not verify"];
      recorded.insert({record.ip, record.port, record.pubkey});
    }
    if (recorded != held) ++report.counters["items whose records differ from their plinkets"];

    if (node.down) continue;
    std::size_t answering = 0;
    for (const std::int64_t holder : holders) answering += view.answering.contains(holder);
    const auto target = std::min<std::size_t>(static_cast<std::size_t>(wanted), view.answering.size());
    if (answering != holders.size()) ++report.counters["plinkets on peers that do not answer"];
    if (answering != target || holders.size() != target) {
      ++report.counters["items short"];
      if (report.lines.size() < 3)
        report.lines.push_back(node.dir.filename().string() + " " + name + ": " + std::to_string(answering) +
                               " answering of " + std::to_string(target));
    }
  }
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "min / median / max" of a histogram (value: count); "-" when it is empty.
std::string spread(const std::map<std::int64_t, std::int64_t>& histogram) {
  std::int64_t total = 0;
  for (const auto& [value, count] : histogram) total += count;
  if (total == 0) return "-";
  std::int64_t seen = 0, median = 0;
  for (const auto& [value, count] : histogram) {
    seen += count;
    if (2 * seen >= total) {
      median = value;
      break;
    }
  }
  return std::to_string(histogram.begin()->first) + " / " + std::to_string(median) + " / " +
         std::to_string(histogram.rbegin()->first);
}

std::string size_text(std::uintmax_t bytes) { return fixed(static_cast<double>(bytes) / 1024.0, 0) + " KiB"; }

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse(argc, argv);
  if (!parsed) {
    std::cout << "usage: quorvel_network N K ITEMS SHARE_DOWN [--wanted W] [--jobs J] [--dir DIR] [--seed S] "
                 "[--setup PATH]\n"
                 "  N >= 2 nodes, each registered with 1 <= K < N peers, ITEMS items per node, a share "
                 "0..1 of the nodes down\n";
    return 2;
  }
  const Options& options = *parsed;
  const bool temporary = options.dir.empty();
  fs::path dir = options.dir;
  if (temporary) {
    std::string pattern = (fs::temp_directory_path() / "quorvel-network-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::cout << "cannot make a folder under " << fs::temp_directory_path().string() << "\n";
      return 1;
    }
    dir = pattern;
  }
  dir = fs::absolute(dir);
  if (!temporary && fs::exists(dir) && !fs::is_empty(dir)) {
    std::cout << dir.string() << " is not empty\n";
    return 2;
  }

  std::mt19937_64 random(options.seed);
  std::vector<Node> nodes(static_cast<std::size_t>(options.nodes));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].dir = dir / ("node" + std::to_string(i));
    nodes[i].port = kFirstPort + static_cast<int>(i);
    std::vector<std::size_t> others;
    for (std::size_t j = 0; j < nodes.size(); ++j)
      if (j != i) others.push_back(j);
    std::shuffle(others.begin(), others.end(), random);
    others.resize(static_cast<std::size_t>(options.peers));
    nodes[i].peers = others;
  }
  const auto down_count = static_cast<std::size_t>(std::lround(options.share_down * options.nodes));
  {
    std::vector<std::size_t> order(nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < down_count; ++i) nodes[order[i]].down = true;
  }
  std::set<std::string> down_ports;
  for (const Node& node : nodes)
    if (node.down) down_ports.insert(std::to_string(node.port));

  std::cout << "quorvel network: " << options.nodes << " nodes, " << options.peers << " peers each, "
            << options.items << " items per node wanting " << options.wanted << " plinkets, " << down_count
            << " nodes down, " << options.jobs << " processes, in " << dir.string() << "\n";

  struct Phase {
    std::string name;
    double seconds;
    std::int64_t operations;
    std::string unit;
  };
  std::vector<Phase> phases;
  bool ok = true;
  auto timed = [&](const std::string& name, const std::string& unit,
                   const std::function<std::int64_t()>& body) {
    const auto start = Clock::now();
    const std::int64_t operations = body();
    phases.push_back({name, std::chrono::duration<double>(Clock::now() - start).count(), operations, unit});
  };
  auto take = [&](const Report& report, const std::string& phase) {
    for (const char* bad : {"fatal", "failed workers"}) {
      if (report.counters.contains(bad)) {
        std::cout << phase << ": " << report.counters.at(bad) << " " << bad << "\n";
        ok = false;
      }
    }
    for (const std::string& line : report.lines) std::cout << phase << ": " << line << "\n";
    if (report.counters.contains("error lines")) ok = false;
  };
  auto counter = [](const Report& report, const std::string& name) {
    return report.counters.contains(name) ? report.counters.at(name) : 0;
  };

  timed("setup (quorvel-setup per node)", "nodes", [&] {
    ok = set_up_nodes(nodes, options);
    return options.nodes;
  });
  if (!ok) return 1;

  Report report;
  timed("register peers (insert_node)", "registrations", [&] {
    report = for_each_node(nodes, options.jobs, true, [&nodes](const Node& node, Report& r) {
      for (const std::size_t peer : node.peers) {
        quorvel::insert_node("127.0.0.1", std::to_string(nodes[peer].port), nodes[peer].key);
        ++r.counters["registrations"];
      }
      if (quorvel::count_nodes() != static_cast<std::int64_t>(node.peers.size()))
        ++r.counters["nodes missing"];
    });
    take(report, "register");
    return counter(report, "registrations");
  });

  timed("create items (create_owned_item)", "items", [&] {
    report = for_each_node(nodes, options.jobs, true, [&options](const Node& node, Report& r) {
      for (int j = 0; j < options.items; ++j) {
        const std::string name = "item" + std::to_string(j);
        quorvel::Bytes content(kItemBytes);
        for (std::size_t b = 0; b < content.size(); ++b)
          content[b] = static_cast<std::uint8_t>((b * 31 + static_cast<std::size_t>(j) + node.port) & 0xff);
        if (quorvel::create_owned_item(name, name + ".txt", content, options.wanted)) {
          ++r.counters["items"];
        } else {
          ++r.counters["items refused"];
        }
      }
    });
    take(report, "create");
    return counter(report, "items");
  });

  timed("place (place_item)", "placements", [&] {
    report = for_each_node(nodes, options.jobs, true, [](const Node&, Report& r) {
      for (const std::int64_t item : quorvel::get_owned_item_ids())
        r.counters["placements"] += quorvel::place_item(item);
    });
    take(report, "place");
    return counter(report, "placements");
  });
  const Report placed_view = for_each_node(nodes, options.jobs, true,
                                           [](const Node&, Report& r) { count_peers(r, "peers", false); });

  timed("failure wave (record_contacts)", "contacts", [&] {
    report = for_each_node(nodes, options.jobs, false, [&down_ports](const Node&, Report& r) {
      for (std::int64_t round = 0; round < quorvel::kFailingMinTries; ++round) {
        std::vector<quorvel::Contact> contacts;
        for (const quorvel::Row& row : quorvel::query_all("SELECT id, port FROM node")) {
          contacts.push_back({quorvel::Contact::Kind::kNode, quorvel::as_int(row[0]),
                              !down_ports.contains(quorvel::as_text(row[1]))});
        }
        for (const quorvel::Row& row : quorvel::query_all(
                 "SELECT plinket.id, node.port FROM plinket JOIN node ON node.id = plinket.nodeid")) {
          contacts.push_back({quorvel::Contact::Kind::kPlinket, quorvel::as_int(row[0]),
                              !down_ports.contains(quorvel::as_text(row[1]))});
        }
        quorvel::record_contacts(contacts);
        r.counters["contacts"] += static_cast<std::int64_t>(contacts.size());
      }
    });
    take(report, "wave");
    return counter(report, "contacts");
  });
  const Report wave_view = for_each_node(nodes, options.jobs, false,
                                         [](const Node&, Report& r) { count_peers(r, "peers", true); });

  int passes = 0;
  Report check;
  std::int64_t dropped = 0, replaced = 0;
  double repair_seconds = 0;
  for (passes = 1; passes <= kMaxPasses; ++passes) {
    const auto start = Clock::now();
    report = for_each_node(nodes, options.jobs, false, [](const Node&, Report& r) {
      for (const std::int64_t item : quorvel::get_owned_item_ids())
        r.counters["dropped"] += quorvel::drop_failing_plinkets(item);
      for (const std::int64_t item : quorvel::get_items_below_wanted())
        r.counters["placed"] += quorvel::place_item(item);
    });
    repair_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    take(report, "repair");
    dropped += counter(report, "dropped");
    replaced += counter(report, "placed");
    check =
        for_each_node(nodes, options.jobs, false, [](const Node& node, Report& r) { check_store(node, r); });
    if (counter(check, "items short") == 0) break;
  }
  phases.push_back({"repair (" + std::to_string(std::min(passes, kMaxPasses)) + " pass" +
                        (passes == 1 ? "" : "es") + ", " + std::to_string(dropped) + " dropped)",
                    repair_seconds, replaced, "placements"});

  const auto check_start = Clock::now();
  check = for_each_node(nodes, options.jobs, true, [](const Node& node, Report& r) {
    check_store(node, r);
    if (!node.down) count_peers(r, "peers", true);
  });
  phases.push_back({"check (every store)", std::chrono::duration<double>(Clock::now() - check_start).count(),
                    counter(check, "items checked"), "items"});
  take(check, "check");

  std::cout << "\n| Phase | Time | Operations | Per second |\n|---|---|---|---|\n";
  for (const Phase& phase : phases) {
    std::cout << "| " << phase.name << " | " << fixed(phase.seconds, 2) << " s | " << phase.operations << " "
              << phase.unit << " | "
              << (phase.seconds > 0 ? fixed(static_cast<double>(phase.operations) / phase.seconds, 0) : "-")
              << " |\n";
  }

  auto histogram = [](const Report& r) {
    return r.histograms.contains("peers") ? r.histograms.at("peers") : std::map<std::int64_t, std::int64_t>{};
  };
  std::cout << "\n| Distinct peers per item | min / median / max |\n|---|---|\n"
            << "| after placement | " << spread(histogram(placed_view)) << " |\n"
            << "| after the wave, peers that answer (nodes up) | " << spread(histogram(wave_view)) << " |\n"
            << "| after repair, peers that answer (nodes up) | " << spread(histogram(check)) << " |\n";

  std::map<std::int64_t, std::int64_t> sizes;  // KiB: nodes
  std::uintmax_t largest = 0, total = 0;
  for (const Node& node : nodes) {
    std::uintmax_t bytes = 0;
    for (const char* file : {"quorvel.db", "quorvel.db-wal"}) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(node.dir / "bin" / file, error);
      if (!error) bytes += size;
    }
    largest = std::max(largest, bytes);
    total += bytes;
    ++sizes[static_cast<std::int64_t>(bytes / 1024)];
  }
  std::cout << "\n| Store size per node (quorvel.db and its log) | min / median / max, KiB | total "
               "|\n|---|---|---|\n"
            << "| " << options.nodes << " nodes | " << spread(sizes) << " | " << size_text(total) << " |\n";

  const bool goal = passes == 1;
  const char* disagreements[] = {"items short",
                                 "items with a peer twice",
                                 "listing lines that disagree",
                                 "plinkets on missing peers",
                                 "records that do not verify",
                                 "items whose records differ from their plinkets",
                                 "plinkets on peers that do not answer",
                                 "error lines"};
  std::cout << "\nPasses to converge: "
            << (passes > kMaxPasses ? "more than " + std::to_string(kMaxPasses) : std::to_string(passes))
            << " (goal: 1)\n";
  for (const char* name : disagreements) {
    std::cout << name << ": " << counter(check, name) << "\n";
    if (counter(check, name) != 0) ok = false;
  }
  if (temporary) {
    std::error_code error;
    fs::remove_all(dir, error);
  }
  const bool passed = ok && goal;
  std::cout << (passed ? "network check passed" : "network check FAILED") << "\n";
  return passed ? 0 : 1;
}

// c_floor.cpp: the GDAL C calls behind the registry workloads, with nothing around them.
//
// The floor under W1-W3 of run_bench.py: the same calls into the library that the
// Python binding loaded, made from C++ with no objects built. No GDAL headers are
// needed: the few prototypes are declared here and resolved with dlsym.
//
//   c_floor LIBGDAL time ROUNDS MIN_NS   median ns per call of W1, W2, W3 as JSON
//   c_floor LIBGDAL run W N              W1, W2 or W3 N times (for callgrind)
//   c_floor LIBGDAL startup              load and register the drivers, nothing else
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Handle = void*;
using AllRegisterFn = void (*)();
using CountFn = int (*)();
using GetDriverFn = Handle (*)(int);
using MetadataItemFn = const char* (*)(Handle, const char*, const char*);
using ShortNameFn = const char* (*)(Handle);

AllRegisterFn all_register;
CountFn driver_count;
GetDriverFn get_driver;
MetadataItemFn metadata_item;
ShortNameFn short_name;

template <class Fn>
void resolve(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  if (!fn) {
    std::fprintf(stderr, "c_floor: %s not found: %s\n", name, dlerror());
    std::exit(1);
  }
}

void load(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    std::fprintf(stderr, "c_floor: %s\n", dlerror());
    std::exit(1);
  }
  resolve(lib, all_register, "GDALAllRegister");
  resolve(lib, driver_count, "GDALGetDriverCount");
  resolve(lib, get_driver, "GDALGetDriver");
  resolve(lib, metadata_item, "GDALGetMetadataItem");
  resolve(lib, short_name, "GDALGetDriverShortName");
  all_register();
}

// Keeps results alive so the compiler cannot drop the calls.
volatile size_t sink;

// W1: every registered driver's handle.
std::vector<Handle> snapshot() {
  int n = driver_count();
  std::vector<Handle> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(get_driver(i));
  return out;
}

bool yes(Handle d, const char* key) {
  const char* v = metadata_item(d, key, nullptr);
  return v && strcasecmp(v, "YES") == 0;
}

// W2: the five capability lists of one snapshot.
void capability_lists(const std::vector<Handle>& drivers) {
  static const char* const keys[5] = {"DCAP_CREATE", "DCAP_RASTER", "DCAP_UPDATE",
                                      "DCAP_VECTOR", "DCAP_VIRTUALIO"};
  std::vector<Handle> lists[5];
  for (Handle d : drivers)
    for (int k = 0; k < 5; ++k)
      if (yes(d, keys[k])) lists[k].push_back(d);
  size_t total = 0;
  for (auto& l : lists) total += l.size();
  sink = total;
}

// W3: a driver by short name, any case.
Handle lookup(const std::vector<Handle>& drivers, const std::string& name) {
  for (Handle d : drivers)
    if (strcasecmp(short_name(d), name.c_str()) == 0) return d;
  return nullptr;
}

struct Workloads {
  std::vector<Handle> drivers = snapshot();
  std::string last = short_name(drivers.back());

  void run(int w) {
    switch (w) {
      case 1:
        sink = snapshot().size();
        break;
      case 2:
        capability_lists(drivers);
        break;
      default:
        sink = reinterpret_cast<size_t>(lookup(drivers, last));
    }
  }
};

long long elapsed_ns(Workloads& wl, int w, long long reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (long long r = 0; r < reps; ++r) wl.run(w);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

// Rounds alternate over the three workloads; each round repeats a workload for at
// least min_ns. Prints the median time per call.
void time_all(Workloads& wl, int rounds, long long min_ns) {
  long long reps[4];
  std::vector<double> per_call[4];
  for (int w = 1; w <= 3; ++w) {
    wl.run(w);
    long long n = 1;
    for (long long t; (t = elapsed_ns(wl, w, n)) < min_ns;)
      n = std::max(n * 2, static_cast<long long>(static_cast<double>(n) * 1.2 *
                                                 static_cast<double>(min_ns) /
                                                 static_cast<double>(std::max(t, 1LL))));
    reps[w] = n;
  }
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 3; ++k) {
      int w = 1 + (r + k) % 3;
      per_call[w].push_back(static_cast<double>(elapsed_ns(wl, w, reps[w])) /
                            static_cast<double>(reps[w]));
    }
  std::printf("{");
  for (int w = 1; w <= 3; ++w) {
    auto& v = per_call[w];
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    double median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    std::printf("%s\"W%d\": %.1f", w > 1 ? ", " : "", w, median);
  }
  std::printf("}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: c_floor LIBGDAL time ROUNDS MIN_NS | run W N | startup\n");
    return 2;
  }
  load(argv[1]);
  std::string mode = argv[2];
  if (mode == "startup") return 0;
  Workloads wl;
  if (mode == "time" && argc == 5) {
    time_all(wl, std::atoi(argv[3]), std::atoll(argv[4]));
  } else if (mode == "run" && argc == 5) {
    int w = argv[3][0] == 'W' ? std::atoi(argv[3] + 1) : std::atoi(argv[3]);
    for (long n = std::atol(argv[4]); n > 0; --n) wl.run(w);
  } else {
    std::fprintf(stderr, "c_floor: bad arguments\n");
    return 2;
  }
  return 0;
}

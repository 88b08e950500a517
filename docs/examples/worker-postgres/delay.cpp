// A worker with the PostgreSQL layer: puts a job id on its delay queue (files
// or a PostgreSQL table, as queue.type says) and hands out what is ready.
//   delay WORKER_ID JOB_ID SECONDS [INI_FILE]
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "tarvo/executor/config.hpp"
#include "tarvo/util/dqueue/factory.hpp"
#include "velder/datasource/engine.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: delay WORKER_ID JOB_ID SECONDS [INI_FILE]\n";
    return 2;
  }
  std::optional<std::string> ini;
  if (argc > 4) ini = argv[4];
  try {
    tarvo::executor::init_config(ini);
    std::cout << "relational layer: " << (velder::datasource::relational_layer_available() ? "yes" : "no")
              << "\n";
    auto delay = tarvo::util::dqueue::delayqueue(tarvo::executor::CONFIG(), argv[1]);
    if (!delay) return 1;
    const double seconds = std::stod(argv[3]);
    delay->enqueue(argv[2], tarvo::util::dqueue::Seconds(seconds));
    // Nothing is ready before the delay has passed...
    for (const std::string& id : delay->ready()) std::cout << "early: " << id << "\n";
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.2));
    // ... and afterwards the id is handed out once.
    for (const std::string& id : delay->ready()) std::cout << "ready: " << id << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "delay: " << e.what() << "\n";
    return 1;
  }
}

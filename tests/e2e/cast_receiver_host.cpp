// The casting tests' Chromecast receiver (src/sharing/casting/cast_test_receiver.h) as a program
// of its own, for end-to-end tests inside their own network namespace: it listens on the address
// and port of argv, prints "ready" on its first line, then one line "LOAD <contentId>" for every
// LOAD it receives and "STOP <namespace>" for every STOP, until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "sharing/casting/cast_test_receiver.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cast_receiver_host ADDRESS PORT\n";
    return 2;
  }
  zorvex::sharing::testing::TestCastReceiver receiver(argv[1], {}, static_cast<std::uint16_t>(std::stoi(argv[2])));
  std::cout << "ready" << std::endl;
  std::thread report([&receiver] {
    std::size_t seen = 0;
    while (true) {
      const auto messages = receiver.received();
      for (; seen < messages.size(); ++seen) {
        const auto& message = messages[seen];
        if (message.type() == "LOAD") {
          std::cout << "LOAD " << message.payload.as_object().at("media").at("contentId").as_string().c_str() << std::endl;
        } else if (message.type() == "STOP") {
          std::cout << "STOP " << message.namespace_ << std::endl;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  report.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}

// What the parts of the example host share. The library sees none of this:
// it sees only the services of <zedodozovud/host_services.h>.
#ifndef EXAMPLE_HOST_EXAMPLE_HOST_H
#define EXAMPLE_HOST_EXAMPLE_HOST_H

#include <string>

namespace example {

// Messages below this level are not written (0 debug, 1 info, 2 error).
void SetLogLevel(int level);

// The file every CKafkaClient made from now on appends its messages to,
// one per line: this host's stand-in for a Kafka topic.
void SetTopicFile(const std::string& path);

}  // namespace example

#endif

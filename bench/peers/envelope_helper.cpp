// A payment helper that does no work: it prints one fixed successful envelope.
// Used to measure what the client adds around a helper run.
#include <cstdio>

int main() {
    std::fputs(R"({"protocol":"kavrel-client/v1","status":200,"paid_sats":0,"body":{"ok":true}})"
               "\n",
               stdout);
    return 0;
}

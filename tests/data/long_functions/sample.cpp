// Fixture of tools/long-functions: what it must count, and what it must not take for a body.
#define BLOCK(x) \
  {              \
    x;           \
  }
namespace sample {

const int table[] = {
    1, 2, 3,
    4, 5, 6,
    7, 8, 9,
};

auto twice = [](int v) {
  int w = v;
  w += v;
  return w;
};

int quoted(int v) {  // a brace in a comment: {
  const char open = '{';
  const char* close = "}}";
  /* } */
  if (v > 0) { return open; }
  return close[0];
}

int brief(int v) { return v; }

struct holder {
  holder(int v)
      : first_{v},
        second_(v) {
    first_ += second_;
    second_ = 0;
  }
  int sum() const {
    int s = first_;
    s += second_;
    s += 1'000;
    return s;
  }
  holder& operator=(const holder& o) {
    first_ = o.first_;
    second_ = o.second_;
    return *this;
  }
  int first_;
  int second_;
};

}  // namespace sample

// A template head's `class` declares no class; a function given C linkage is a function.
template <class T, typename U>
T scaled(T x, U by) {
  T y = x;
  y *= by;
  return y;
}

extern "C" int exported(int v) {
  int w = v;
  w += 1;
  w += 2;
  return w;
}

extern "C" {
int linked(int v) { return v; }
}

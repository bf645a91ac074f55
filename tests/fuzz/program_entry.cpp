// Program text: the host's reading of steps and statements, and the statements of both
// procedures parsed against their grammars.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/options.h"
#include "host/program.h"
#include "procedures/zab/zab.h"
#include "procedures/zoq/zoq.h"
#include "tests/fuzz/entries.h"

namespace zoq::fuzz {
namespace {

// Every data set a step names holds the same variables, numeric items and covariates and a
// character name, so that lists of variables of every form can find what they name.
class fixed_data_sets : public host::data_set_provider {
 public:
  host_data_set* input(const std::string& name, host::outcome&) override {
    auto ds = std::make_unique<host_data_set>();
    ds->name = name;
    const char* const names[] = {"u1", "u2", "u3", "u4", "x1", "x2", "g", "w", "id", "name"};
    for (const char* n : names) {
      host::variable_info v;
      v.name = n;
      v.type = n == std::string("name") ? 2 : 1;
      ds->contents.variables.push_back(v);
    }
    ds->contents.numbers.resize(ds->contents.variables.size());
    ds->contents.texts.resize(ds->contents.variables.size());
    kept_.push_back(std::move(ds));
    return kept_.back().get();
  }
  host_data_set* default_input(host::outcome& error) override { return input("LAST", error); }
  host_data_set* output(const std::string& name, host::outcome&) override {
    auto ds = std::make_unique<host_data_set>();
    ds->name = name;
    ds->output = true;
    kept_.push_back(std::move(ds));
    return kept_.back().get();
  }

 private:
  std::vector<std::unique_ptr<host_data_set>> kept_;
};

}  // namespace

void program_entry(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const host::program_item& item : host::parse_program(text)) {
    const auto* st = std::get_if<host::step>(&item);
    if (st == nullptr) continue;
    const host_grammar* grammar = st->procedure == "ZAB"   ? &zab::zab_grammar()
                                  : st->procedure == "ZOQ" ? &zoq::zoq_grammar()
                                                           : nullptr;
    if (grammar == nullptr) continue;
    fixed_data_sets provider;
    host_options options;
    (void)host::parse_step(*grammar, *st, provider, options);
  }
}

}  // namespace zoq::fuzz

// The workflow store contract. The text form is Store({type word})/{name}.
#pragma once

#include <optional>
#include <string>

namespace velder::datasource::store {

class Store {
 public:
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores `data` under a new guid and returns it.
  virtual std::string set_raw_data(const std::string& data) = 0;
  // Stores `data` under `guid`; without `force` the record must exist already
  // (omblen::ValueError "No such raw guid %s").
  virtual void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) = 0;
  // The record's text. omblen::ValueError when there is no such record.
  virtual std::string get_raw_data(const std::string& guid) = 0;
  // Removes everything the store holds.
  virtual void destroy() = 0;

  virtual std::string get_type() const = 0;
  // The store's name; absent for an unnamed filesystem store.
  virtual const std::optional<std::string>& name() const = 0;

  // "Store({type word})/{name}" ("None" for an absent name).
  std::string str() const;

 protected:
  Store() = default;
};

}  // namespace velder::datasource::store

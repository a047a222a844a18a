// A project: the captured package state of one Linux computer, kept in a
// directory of its own under the projects directory. Project knows every
// path inside that directory, creates the tree and the information file
// when a project is made on the computer, copies the computer's apt and
// dpkg files into it, reads the information file back on open, and tells
// whether the program runs on the project's home computer. The computer's
// files are read under a root directory, "/" in the running program and a
// fixture tree in tests. Operations run on the caller's thread; the home-
// computer test may run for the same project on a background thread
// (updates, installation) and on the main thread (opening) at once, so the
// fresh computer facts it keeps are guarded by a mutex. The tree's paths are fixed by the
// constructor and may be read from any thread; the name, the information
// fields and the system information file path are set by create_project
// and open_project, before the project is handed to other threads.
#pragma once

#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/signal.h"
#include "util/text.h"

namespace kest {

class BaseManager;
class ConfigurationFile;
struct HomeListCheck;
class LinuxInformation;
class RootScriptRunner;

class Project {
 public:
  // Gathers the running computer's facts; tests give a stand-in.
  using LinuxInformationFactory = std::function<std::shared_ptr<LinuxInformation>()>;

  Project(std::string project_name, std::string project_main_directory, std::shared_ptr<BaseManager> base_mgr,
          std::string root_directory = "/", LinuxInformationFactory linux_info_factory = {});

  // "process-progress-changed": message, current step, total steps.
  Signal<const std::string&, int, int> process_progress_changed;

  // Creates every missing directory of the project tree with its parents.
  // False when any creation failed; the later ones are still tried.
  bool create_directories();
  // Makes a new project from the running computer: the tree, the captured
  // apt and dpkg files, the information file and the system information
  // file. False when the tree, the information file or the system
  // information file cannot be made.
  bool create_project();
  // Reads the information file into the information fields. False when it
  // is missing or unreadable.
  bool open_project();
  // Gives each list of `list_directory` named as apt names it (with ":" or
  // "?", as projects held them before) its name in a project
  // (stored_list_name); when both names are there, the file written last
  // is kept under the new one. Only regular files move. The number of
  // files renamed or removed.
  static int store_list_names(const std::string& list_directory);
  // Copies the computer's source lists, preferences, package lists and dpkg
  // status file into the project. Missing files are skipped; false when a
  // file the computer has could not be copied (all others are still tried).
  bool update_project();
  // Why the last create_project or update_project failed; empty when it
  // did not, or when it gave no reason.
  const std::string& error_message() const { return error_message_; }
  // Copies the trusted keys: apt's global keyrings, /etc/apt/keyrings and
  // every keyring file that a captured source names in "signed-by".
  void capture_trusted_keys();
  // True when the program runs on the computer the project was made from.
  bool is_project_original_computer();
  // On the home computer, copies its dpkg status file into the project.
  // False elsewhere or when the copy fails.
  bool update_project_status_file();
  // On the home computer, copies the project's source lists, preferences
  // and package lists into the computer's apt directories through a
  // generated script ("copy-to-sys") that `runner` runs with superuser
  // rights, in the terminal or the web terminal as configured: what
  // system_update_files chooses with `lists`, the home computer's verdict
  // on the project's lists. True when the script ran and ended with status
  // 0; the progress names what was not copied.
  // `outcome` (when given) receives the sentence that says how it ended.
  bool update_system(RootScriptRunner& runner, const HomeListCheck& lists, std::string* outcome = nullptr);

  // One file the system update puts in place: the project's copy and where
  // apt reads it. For a source file, the lines it would add to and take
  // from the computer's file of that name.
  struct SystemFile {
    std::string from;
    std::string to;
    std::vector<std::string> added_lines;
    std::vector<std::string> removed_lines;
  };
  // One file the system update leaves out, and why.
  struct SkippedFile {
    std::string from;
    std::string to;
    std::string reason;
  };
  // What the system update would copy, in order: the project's sources,
  // preferences, lists and release files that are regular files (not
  // links) with names apt reads. Lists and release files only as `lists`
  // accepts them; a source file only when none of its entries trusts more
  // than the computer's own sources do (an added "trusted=yes",
  // "allow-insecure", another "signed-by"...): such a file is left out,
  // in `skipped` with the entry at fault, and the computer's own stays.
  // False (with an "Error : " line) when a directory cannot be listed.
  bool system_update_files(const HomeListCheck& lists, std::vector<SystemFile>* files,
                           std::vector<SkippedFile>* skipped = nullptr) const;
  // The system update's copy as a bash function, "kest_copy_to_system",
  // for a script run as root: it puts the files of system_update_files in
  // place (each checked again as root) and returns 1 when one could not
  // be; what is left out is in `skipped` and on the console. The
  // installation calls it before apt-get, in the same root step. False
  // (with an "Error : " line) when a directory cannot be listed.
  bool system_update_function(const HomeListCheck& lists, std::string* text,
                              std::vector<SkippedFile>* skipped = nullptr) const;

  // The system information file name for these information values: each
  // with every ":", "/" and " " replaced by "-" (absent as empty), joined
  // by "_".
  static std::string make_system_information_filename(const OptString& project_name, const OptString& computer_name,
                                                      const OptString& operating_system, const OptString& date_created);

  std::shared_ptr<ConfigurationFile> config() const { return conf_file_; }
  const std::string& project_name() const { return proj_name_; }
  const OptString& project_version() const { return proj_ver_; }
  const OptString& computer_name() const { return comp_name_; }
  const OptString& operating_system() const { return operating_system_; }
  const OptString& distribution() const { return distribution_; }
  const OptString& release() const { return release_; }
  const OptString& codename() const { return codename_; }
  const OptString& upstream_distribution() const { return upstream_distribution_; }
  const OptString& upstream_release() const { return upstream_release_; }
  const OptString& upstream_codename() const { return upstream_codename_; }
  const OptString& architecture() const { return architecture_; }
  // The captured computer's foreign dpkg architectures ("i386"); empty for
  // a computer with none and for projects made before they were recorded.
  const std::vector<std::string>& foreign_architectures() const { return foreign_architectures_; }
  // Whether the project's computer installs "Recommends", as its apt
  // settings said at the last capture ("Install Recommends" in the
  // information file; true, apt's default, when it is not there).
  // The project's own choice ("Recommends Choice" in the information file),
  // when the user made one, wins over the captured setting:
  // install_recommends() is what the dependency lists, the check before
  // leaving and the installation follow.
  bool install_recommends() const {
    const int choice = recommends_choice_.load();
    return choice < 0 ? install_recommends_ : choice == 1;
  }
  bool home_install_recommends() const { return install_recommends_; }
  // Sets and saves the choice; false when the information file could not
  // be written (the choice then holds until the project is opened again).
  bool set_recommends_choice(bool recommends);
  const OptString& date_created() const { return date_created_; }
  const std::string& information_file() const { return info_file_; }
  const std::string& information_filename() const { return info_filename_; }
  const std::string& sources_list_file() const { return sources_list_file_; }
  const std::string& preferences_file() const { return preferences_file_; }
  const std::string& status_file() const { return status_file_; }
  const std::string& project_directory() const { return proj_dir_; }
  const std::string& main_projects_directory() const { return proj_main_dir_; }
  const std::string& data_directory() const { return data_dir_; }
  const std::string& sources_directory() const { return sources_dir_; }
  // The keys apt trusts on the home computer, copied at capture under their
  // own absolute paths ("keys/etc/apt/trusted.gpg.d/x.gpg"), so that each
  // source's "signed-by" path and apt's global keyrings are found again.
  std::string keys_directory() const { return sources_dir_ + "/keys"; }
  // Where the captured copy of the home computer's key file `path` is.
  std::string captured_key_path(const std::string& path) const;
  const std::string& list_directory() const { return list_dir_; }
  const std::string& list_temp_directory() const { return list_temp_dir_; }
  const std::string& packages_directory() const { return packages_dir_; }
  // The digests of the downloaded package files, kept between scans (a
  // hidden file of the data directory, beside the packages directory).
  std::string package_digests_file() const { return data_dir_ + "/.package-digests"; }
  const std::string& repacked_packages_directory() const { return repacked_packages_dir_; }
  const std::string& screenshots_directory() const { return screenshots_dir_; }
  const std::string& temporary_directory() const { return temp_dir_; }
  const std::string& system_information_file() const { return sys_info_file_; }

 private:
  std::shared_ptr<LinuxInformation> make_linux_information() const;
  // Makes fresh facts, keeps them in linux_info_ and returns them.
  std::shared_ptr<LinuxInformation> refresh_linux_information();
  // A path of the running computer (under the root directory).
  std::string host_path(const std::string& path) const;

  std::shared_ptr<ConfigurationFile> conf_file_;
  std::mutex linux_info_mutex_;  // guards linux_info_
  std::shared_ptr<LinuxInformation> linux_info_;
  std::shared_ptr<BaseManager> base_mgr_;
  std::string root_dir_;
  LinuxInformationFactory linux_info_factory_;
  std::string proj_name_;
  OptString proj_ver_, comp_name_, operating_system_, distribution_, release_, codename_, upstream_distribution_,
      upstream_release_, upstream_codename_, architecture_, date_created_;
  std::vector<std::string> foreign_architectures_;
  bool install_recommends_ = true;
  // -1 when the project has made no choice, else 0 or 1. Atomic: a running
  // installation reads it while a request may set it.
  std::atomic<int> recommends_choice_{-1};
  std::string proj_main_dir_, proj_dir_, data_dir_, sources_dir_, list_dir_, list_temp_dir_, packages_dir_,
      repacked_packages_dir_, screenshots_dir_, temp_dir_;
  std::string info_filename_ = "info.kest";
  std::string info_file_, sources_list_file_, preferences_file_, status_file_, sys_info_file_;
  std::string error_message_;
};

}  // namespace kest

// Stands in for the desktop's file manager on the session bus: owns org.freedesktop.FileManager1
// and appends every ShowItems / ShowFolders call to the file named by its one argument.
//   fake-file-manager RECORD_FILE
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <cstdio>

// Each D-Bus call arrives through the event loop as a slot call and becomes one line in the record
// file. main exports the object, claims the bus name, prints "ready", then serves calls.
class FileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit FileManager(QString record) : record_(std::move(record)) {}

 public Q_SLOTS:
  // The unnamed string goes unrecorded but stays, because the slot's parameters form the D-Bus
  // signature "ass".
  Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString&) { write("ShowItems", uris); }
  Q_SCRIPTABLE void ShowFolders(const QStringList& uris, const QString&) {
    write("ShowFolders", uris);
  }

 private:
  void write(const char* method, const QStringList& uris) {
    // Opened per call and closed on return, so the line is written out before the reply. URIs a
    // and b give "ShowItems a b".
    QFile file(record_);
    if (!file.open(QIODevice::Append)) return;
    file.write((QString::fromLatin1(method) + ' ' + uris.join(' ') + '\n').toUtf8());
  }
  QString record_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake-file-manager RECORD_FILE\n");
    return 2;
  }
  FileManager manager(QString::fromLocal8Bit(argv[1]));
  auto bus = QDBusConnection::sessionBus();
  // Exported before the name is claimed, so whoever sees the name finds the object.
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                          QDBusConnection::ExportScriptableSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.FileManager1"))) {
    std::fprintf(stderr, "fake-file-manager: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  // A piped stdout is block-buffered, and exec() would keep "ready" from a waiting reader.
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "fake_file_manager.moc"

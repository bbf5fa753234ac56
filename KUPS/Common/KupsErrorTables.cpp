// The 29 tables of localized texts, UTF-8, rows in code order (see
// KupsErrors.h). Row 23 is the address of the support article; it names a
// host under the reserved ".invalid" domain, the value a deployment replaces.
#include "KUPS/Common/KupsErrors.h"

// The characters row 17 lists, the same in every language.
#define KUPS_PATH_CHARACTERS \
  "\n ABCDEFGHIJKLMNOPQRSTUVWXYZ\n abcdefghijklmnopqrstuvwxyz\n 0123456789_~^-.;=@`!#$()+,:/\n "
// Forms the whole of row 23, with a comma on each side, unlike KUPS_PATH_CHARACTERS, which is
// joined into the middle of row 17. Of the 29 tables, 28 take this address: some name it in their
// own list, the others get it through the English, Latin American Spanish or Simplified Chinese
// row macro. An edit here therefore reaches all of those languages at once, and a language that
// needs its own page must name a different macro in its row 23, as ko_KR does.
#define KUPS_SUPPORT_ADDRESS "https://support.kest.invalid/articles/kups-error"
// Used by the ko_KR table alone. It is a separate literal with a locale segment in its path, not
// built from KUPS_SUPPORT_ADDRESS, so a change of host has to be made in both macros or Korean
// users keep the old one. The row position stays 23, so code that reads the address by row needs
// no special case for Korean.
#define KUPS_SUPPORT_ADDRESS_KO "https://support.kest.invalid/ko-kr/articles/kups-error"

namespace Kest::KUPS {
namespace {

// The 30 English rows, expanded in six tables (en_AU, en_GB, en_PH, en_PL, en_SG, en_US), so one
// edit changes them all. Only a comma ends a row; literals without one between them join. Dropping
// the comma after "Already Running" would glue row 3 onto row 2 and move the FTP text from row 13
// to row 12. Row 17 is text, KUPS_PATH_CHARACTERS and text in one string; the space before the
// macro name matters, because a name touching the closing quote is read as a literal suffix and
// not expanded. The last row has no comma or backslash.
#define KUPS_EN_US_ROWS                                                                          \
  "Another instance of the Vantor client is running.  Please close it and try again.",          \
  "Already Running",                                                                             \
  "Unspecified error occurred. Please check the logs for more information.",                    \
  "We were unable to locate a mandatory file needed to run the Melee.net patcher. This error "  \
  "may occur if the game was installed to a directory with non-English characters in the "      \
  "name.  We recommend reinstalling the game to a directory containing only English language "  \
  "characters. If you are still experiencing issues, please contact Player Support.",           \
  "Vantor Saga has encountered a problem. Please re-install Vantor Saga to try again.",         \
  "Vantor Client Error",                                                                         \
  "Your Vantor Saga files are corrupt. A repair or reinstall may be required. Please contact "  \
  "Player Support for more information, if you are still experiencing issues.",                 \
  "Your Vantor Saga files are corrupt. A repair will be started to address the issue. If you "  \
  "continue to experience this issue, please contact Player Support.",                          \
  "Data is corrupt.",                                                                            \
  "Patcher has detected that the local file system is case sensitive. Vantor Saga must run on " \
  "a non-case-sensitive file system.",                                                           \
  "Failed to download or extract all required update files after several attempts. Please "    \
  "ensure that you have a stable Internet connection, and that you have sufficient hard disk "  \
  "space.",                                                                                      \
  "Could not parse commandline. Please check for invalid parameters.",                          \
  "Could not connect to the FTP server.  Please check that your Internet connection is "        \
  "enabled and that your firewall is not blocking access.",                                     \
  "Could not connect to the HTTP server.  Please check that your Internet connection is "       \
  "enabled and that your firewall is not blocking access.",                                     \
  "Connection lost to HTTP server.  Please check that your Internet connection is stable, and " \
  "that HTTP connections are not being blocked by a firewall.",                                 \
  "Failed to check for updates. Please check that your Internet connection is enabled and "     \
  "that your firewall is not blocking access.\n\nIf you still get this message, patching may "  \
  "be temporarily unavailable. Try a custom game to make sure you have the latest version.",    \
  "Your game install path has characters not in" KUPS_PATH_CHARACTERS                            \
  "If you experience issues, move your game to a path containing only these characters.",       \
  "Repair Failed",                                                                               \
  "The patcher self-update failed due to some files being inaccessible. Please see the log "    \
  "files for details, or re-install the patcher to ensure you will receive the latest bug "     \
  "fixes.",                                                                                      \
  "Warning",                                                                                     \
  "Another instance of the launcher is running.  Do you want to terminate it?",                 \
  "KUPS Error", KUPS_SUPPORT_ADDRESS, "Click here for more information.",                       \
  "Checking for corruption", "Updating", "Repairing", "", "", ""

// Shared by es_AR and es_MX. The es_ES table has its own wording ("cortafuegos" where this has
// "firewall", for example), so a change of meaning must be made in both places. Each piece of a
// split sentence carries its own trailing space: row 4 is five literals, and the first four end in
// a space, without which two words would run together. Every line but the last needs its backslash
// as the final character, and a // comment inside the list would swallow the rows after it, since
// lines are spliced before comments are removed.
#define KUPS_ES_LATAM_ROWS                                                                       \
  "Se está ejecutando otra instancia del cliente de Vantor.  Ciérrala e inténtalo de nuevo.",    \
  "Ya se está ejecutando",                                                                       \
  "Se produjo un error no especificado. Consulta los registros para obtener más información.",  \
  "No pudimos encontrar un archivo obligatorio para ejecutar el actualizador de Melee.net. "     \
  "Este error puede ocurrir si el juego se instaló en una carpeta cuyo nombre contiene "         \
  "caracteres que no son del inglés.  Te recomendamos reinstalar el juego en una carpeta que "   \
  "solo contenga caracteres del inglés. Si el problema continúa, comunícate con Soporte al "     \
  "Jugador.",                                                                                    \
  "Vantor Saga encontró un problema. Reinstala Vantor Saga e inténtalo de nuevo.",               \
  "Error del cliente de Vantor",                                                                 \
  "Los archivos de Vantor Saga están dañados. Puede ser necesario repararlos o reinstalar el "   \
  "juego. Si el problema continúa, comunícate con Soporte al Jugador para obtener más "          \
  "información.",                                                                                \
  "Los archivos de Vantor Saga están dañados. Se iniciará una reparación para solucionar el "    \
  "problema. Si el problema continúa, comunícate con Soporte al Jugador.",                       \
  "Los datos están dañados.",                                                                    \
  "El actualizador detectó que el sistema de archivos local distingue mayúsculas y minúsculas. " \
  "Vantor Saga debe ejecutarse en un sistema de archivos que no las distinga.",                  \
  "No se pudieron descargar o extraer todos los archivos de actualización necesarios después "   \
  "de varios intentos. Asegúrate de tener una conexión a Internet estable y suficiente espacio " \
  "en el disco duro.",                                                                           \
  "No se pudo analizar la línea de comandos. Revisa si hay parámetros no válidos.",              \
  "No se pudo conectar con el servidor FTP.  Comprueba que tu conexión a Internet esté "         \
  "habilitada y que tu firewall no esté bloqueando el acceso.",                                  \
  "No se pudo conectar con el servidor HTTP.  Comprueba que tu conexión a Internet esté "        \
  "habilitada y que tu firewall no esté bloqueando el acceso.",                                  \
  "Se perdió la conexión con el servidor HTTP.  Comprueba que tu conexión a Internet sea "       \
  "estable y que un firewall no esté bloqueando las conexiones HTTP.",                           \
  "No se pudo buscar actualizaciones. Comprueba que tu conexión a Internet esté habilitada y "   \
  "que tu firewall no esté bloqueando el acceso.\n\nSi sigues viendo este mensaje, es posible "  \
  "que las actualizaciones no estén disponibles por el momento. Juega una partida "              \
  "personalizada para asegurarte de tener la versión más reciente.",                             \
  "La ruta de instalación del juego contiene caracteres que no están en" KUPS_PATH_CHARACTERS    \
  "Si tienes problemas, mueve el juego a una ruta que solo contenga estos caracteres.",          \
  "Falló la reparación",                                                                         \
  "La actualización automática del actualizador falló porque no se pudo acceder a algunos "      \
  "archivos. Consulta los archivos de registro para obtener más detalles o reinstala el "        \
  "actualizador para recibir las correcciones más recientes.",                                   \
  "Advertencia",                                                                                 \
  "Se está ejecutando otra instancia del iniciador.  ¿Quieres cerrarla?",                        \
  "Error de KUPS", KUPS_SUPPORT_ADDRESS, "Haz clic aquí para obtener más información.",          \
  "Buscando daños", "Actualizando", "Reparando", "", "", ""

// Shared by zh_CN and zh_MY; zh_TW has its own list in Traditional characters. Split sentences
// here join with no space at the break, as Chinese needs none, so the trailing spaces of the
// English and Spanish lists should not be copied in. Row 16 is two literals, the first ending in
// the \n\n that leaves a blank line before the advice. In row 17 the text stops at the full-width
// colon because KUPS_PATH_CHARACTERS brings its own line break at both ends.
#define KUPS_ZH_CN_ROWS                                                                          \
  "另一个 Vantor 客户端实例正在运行。请将其关闭后重试。",                                        \
  "已在运行",                                                                                    \
  "发生未知错误。请查看日志以获取更多信息。",                                                    \
  "无法找到运行 Melee.net 更新程序所需的必要文件。如果游戏安装在名称包含非英文字符的目录中，"    \
  "可能会出现此错误。建议将游戏重新安装到只包含英文字符的目录中。如果问题仍然存在，"             \
  "请联系玩家支持。",                                                                            \
  "Vantor Saga 遇到了问题。请重新安装 Vantor Saga 后重试。",                                     \
  "Vantor 客户端错误",                                                                           \
  "您的 Vantor Saga 文件已损坏。可能需要修复或重新安装。如果问题仍然存在，"                      \
  "请联系玩家支持以获取更多信息。",                                                              \
  "您的 Vantor Saga 文件已损坏。将开始修复以解决此问题。如果问题仍然存在，请联系玩家支持。",     \
  "数据已损坏。",                                                                                \
  "更新程序检测到本地文件系统区分大小写。Vantor Saga 必须在不区分大小写的文件系统上运行。",      \
  "多次尝试后仍无法下载或解压所有必需的更新文件。请确保网络连接稳定，并且硬盘空间充足。",        \
  "无法解析命令行。请检查是否有无效参数。",                                                      \
  "无法连接到 FTP 服务器。请检查网络连接是否已启用，以及防火墙是否阻止了访问。",                 \
  "无法连接到 HTTP 服务器。请检查网络连接是否已启用，以及防火墙是否阻止了访问。",                \
  "与 HTTP 服务器的连接已断开。请检查网络连接是否稳定，以及防火墙是否阻止了 HTTP 连接。",        \
  "检查更新失败。请检查网络连接是否已启用，以及防火墙是否阻止了访问。\n\n"                       \
  "如果仍然看到此消息，更新服务可能暂时不可用。请进行一场自定义游戏以确认您拥有最新版本。",      \
  "您的游戏安装路径包含以下范围之外的字符：" KUPS_PATH_CHARACTERS                                \
  "如果遇到问题，请将游戏移动到只包含这些字符的路径。",                                          \
  "修复失败",                                                                                    \
  "由于部分文件无法访问，更新程序自我更新失败。请查看日志文件了解详情，"                         \
  "或重新安装更新程序以确保获得最新的错误修复。",                                                \
  "警告",                                                                                        \
  "另一个启动器实例正在运行。是否要将其终止？",                                                  \
  "KUPS 错误", KUPS_SUPPORT_ADDRESS, "点击此处获取更多信息。",                                  \
  "正在检查损坏", "正在更新", "正在修复", "", "", ""

}  // namespace

// Each entry pairs a name, "KupsErrors_" plus a language and region, with 30 rows whose position
// is their meaning: a new message needs the same position in every list and in the three row
// macros. Entries stand in ascending order of name. More entries than kKupsErrorTableCount fail to
// compile, but fewer compile and leave empty tables at the end, so change the count with the list.
// extern gives the const array external linkage, which a namespace-scope const lacks by default.
// The texts are plain literals, so the compiler must read and emit UTF-8 for the bytes to survive.
extern const KupsErrorTable kKupsErrorTables[kKupsErrorTableCount] = {
    {"KupsErrors_cs_CZ",
     {"Je spuštěna jiná instance klienta Vantor.  Zavřete ji a zkuste to znovu.",
      "Již spuštěno",
      "Došlo k nespecifikované chybě. Další informace najdete v protokolech.",
      "Nepodařilo se najít povinný soubor potřebný ke spuštění aktualizátoru Melee.net. K této "
      "chybě může dojít, pokud byla hra nainstalována do složky, jejíž název obsahuje jiné než "
      "anglické znaky.  Doporučujeme hru přeinstalovat do složky, která obsahuje pouze anglické "
      "znaky. Pokud potíže přetrvávají, kontaktujte podporu hráčů.",
      "Ve hře Vantor Saga došlo k potížím. Přeinstalujte Vantor Saga a zkuste to znovu.",
      "Chyba klienta Vantor",
      "Soubory hry Vantor Saga jsou poškozené. Může být nutná oprava nebo přeinstalace. Pokud "
      "potíže přetrvávají, kontaktujte podporu hráčů, která vám poskytne další informace.",
      "Soubory hry Vantor Saga jsou poškozené. Pro vyřešení potíží bude spuštěna oprava. Pokud "
      "potíže přetrvávají, kontaktujte podporu hráčů.",
      "Data jsou poškozená.",
      "Aktualizátor zjistil, že místní systém souborů rozlišuje velká a malá písmena. Vantor Saga "
      "musí běžet v systému souborů, který je nerozlišuje.",
      "Ani po několika pokusech se nepodařilo stáhnout nebo rozbalit všechny potřebné soubory "
      "aktualizace. Ujistěte se, že máte stabilní připojení k internetu a dostatek místa na "
      "pevném disku.",
      "Příkazový řádek nelze zpracovat. Zkontrolujte, zda neobsahuje neplatné parametry.",
      "Nelze se připojit k serveru FTP.  Zkontrolujte, zda je připojení k internetu zapnuté a "
      "zda brána firewall neblokuje přístup.",
      "Nelze se připojit k serveru HTTP.  Zkontrolujte, zda je připojení k internetu zapnuté a "
      "zda brána firewall neblokuje přístup.",
      "Připojení k serveru HTTP bylo ztraceno.  Zkontrolujte, zda je připojení k internetu "
      "stabilní a zda brána firewall neblokuje připojení HTTP.",
      "Nepodařilo se zkontrolovat aktualizace. Zkontrolujte, zda je připojení k internetu "
      "zapnuté a zda brána firewall neblokuje přístup.\n\nPokud se tato zpráva stále zobrazuje, "
      "aktualizace mohou být dočasně nedostupné. Zahrajte si vlastní hru, abyste ověřili, že "
      "máte nejnovější verzi.",
      "Cesta k instalaci hry obsahuje znaky mimo" KUPS_PATH_CHARACTERS
      "Pokud máte potíže, přesuňte hru do cesty, která obsahuje pouze tyto znaky.",
      "Oprava se nezdařila",
      "Automatická aktualizace aktualizátoru selhala, protože některé soubory nejsou přístupné. "
      "Podrobnosti najdete v souborech protokolu, nebo aktualizátor přeinstalujte, abyste "
      "dostávali nejnovější opravy chyb.",
      "Upozornění",
      "Je spuštěna jiná instance spouštěče.  Chcete ji ukončit?",
      "Chyba KUPS", KUPS_SUPPORT_ADDRESS, "Klikněte sem pro další informace.",
      "Kontrola poškození", "Aktualizace", "Oprava", "", "", ""}},
    {"KupsErrors_de_DE",
     {"Eine andere Instanz des Vantor-Clients wird ausgeführt.  Bitte schließe sie und versuche "
      "es erneut.",
      "Wird bereits ausgeführt",
      "Ein nicht näher bezeichneter Fehler ist aufgetreten. Weitere Informationen findest du in "
      "den Protokollen.",
      "Eine Datei, die zum Ausführen des Melee.net-Patchers benötigt wird, wurde nicht gefunden. "
      "Dieser Fehler kann auftreten, wenn das Spiel in einem Verzeichnis installiert wurde, "
      "dessen Name nicht-englische Zeichen enthält.  Wir empfehlen, das Spiel in einem "
      "Verzeichnis neu zu installieren, das nur englische Zeichen enthält. Wenn das Problem "
      "weiterhin besteht, wende dich bitte an den Spieler-Support.",
      "In Vantor Saga ist ein Problem aufgetreten. Bitte installiere Vantor Saga neu und versuche "
      "es erneut.",
      "Fehler im Vantor-Client",
      "Deine Dateien von Vantor Saga sind beschädigt. Eine Reparatur oder Neuinstallation ist "
      "möglicherweise erforderlich. Wenn das Problem weiterhin besteht, wende dich für weitere "
      "Informationen an den Spieler-Support.",
      "Deine Dateien von Vantor Saga sind beschädigt. Eine Reparatur wird gestartet, um das "
      "Problem zu beheben. Wenn das Problem weiterhin besteht, wende dich bitte an den "
      "Spieler-Support.",
      "Die Daten sind beschädigt.",
      "Der Patcher hat festgestellt, dass das lokale Dateisystem zwischen Groß- und "
      "Kleinschreibung unterscheidet. Vantor Saga muss auf einem Dateisystem ausgeführt werden, "
      "das nicht zwischen Groß- und Kleinschreibung unterscheidet.",
      "Nicht alle erforderlichen Updatedateien konnten nach mehreren Versuchen heruntergeladen "
      "oder entpackt werden. Bitte stelle sicher, dass deine Internetverbindung stabil ist und "
      "genügend Speicherplatz auf der Festplatte frei ist.",
      "Die Befehlszeile konnte nicht verarbeitet werden. Bitte überprüfe sie auf ungültige "
      "Parameter.",
      "Es konnte keine Verbindung zum FTP-Server hergestellt werden.  Bitte überprüfe, ob deine "
      "Internetverbindung aktiv ist und deine Firewall den Zugriff nicht blockiert.",
      "Es konnte keine Verbindung zum HTTP-Server hergestellt werden.  Bitte überprüfe, ob deine "
      "Internetverbindung aktiv ist und deine Firewall den Zugriff nicht blockiert.",
      "Die Verbindung zum HTTP-Server wurde unterbrochen.  Bitte überprüfe, ob deine "
      "Internetverbindung stabil ist und HTTP-Verbindungen nicht von einer Firewall blockiert "
      "werden.",
      "Die Suche nach Updates ist fehlgeschlagen. Bitte überprüfe, ob deine Internetverbindung "
      "aktiv ist und deine Firewall den Zugriff nicht blockiert.\n\nWenn diese Meldung weiterhin "
      "erscheint, ist das Patchen möglicherweise vorübergehend nicht verfügbar. Starte ein "
      "benutzerdefiniertes Spiel, um sicherzustellen, dass du die neueste Version hast.",
      "Dein Installationspfad enthält Zeichen außerhalb von" KUPS_PATH_CHARACTERS
      "Wenn Probleme auftreten, verschiebe das Spiel in einen Pfad, der nur diese Zeichen "
      "enthält.",
      "Reparatur fehlgeschlagen",
      "Die Selbstaktualisierung des Patchers ist fehlgeschlagen, da auf einige Dateien nicht "
      "zugegriffen werden konnte. Details findest du in den Protokolldateien. Du kannst den "
      "Patcher auch neu installieren, um die neuesten Fehlerbehebungen zu erhalten.",
      "Warnung",
      "Eine andere Instanz des Launchers wird ausgeführt.  Möchtest du sie beenden?",
      "KUPS-Fehler", KUPS_SUPPORT_ADDRESS, "Klicke hier für weitere Informationen.",
      "Suche nach Beschädigungen", "Aktualisierung", "Reparatur", "", "", ""}},
    {"KupsErrors_el_GR",
     {"Εκτελείται ήδη άλλη παρουσία του προγράμματος-πελάτη Vantor.  Κλείστε την και δοκιμάστε "
      "ξανά.",
      "Εκτελείται ήδη",
      "Παρουσιάστηκε απροσδιόριστο σφάλμα. Ελέγξτε τα αρχεία καταγραφής για περισσότερες "
      "πληροφορίες.",
      "Δεν ήταν δυνατός ο εντοπισμός ενός απαραίτητου αρχείου για την εκτέλεση του προγράμματος "
      "ενημέρωσης Melee.net. Αυτό το σφάλμα μπορεί να παρουσιαστεί αν το παιχνίδι εγκαταστάθηκε "
      "σε φάκελο με μη αγγλικούς χαρακτήρες στο όνομα.  Συνιστούμε να εγκαταστήσετε ξανά το "
      "παιχνίδι σε φάκελο που περιέχει μόνο αγγλικούς χαρακτήρες. Αν εξακολουθείτε να "
      "αντιμετωπίζετε προβλήματα, επικοινωνήστε με την Υποστήριξη Παικτών.",
      "Το Vantor Saga αντιμετώπισε πρόβλημα. Εγκαταστήστε ξανά το Vantor Saga και δοκιμάστε "
      "ξανά.",
      "Σφάλμα προγράμματος-πελάτη Vantor",
      "Τα αρχεία του Vantor Saga είναι κατεστραμμένα. Ίσως απαιτείται επιδιόρθωση ή νέα "
      "εγκατάσταση. Αν εξακολουθείτε να αντιμετωπίζετε προβλήματα, επικοινωνήστε με την "
      "Υποστήριξη Παικτών για περισσότερες πληροφορίες.",
      "Τα αρχεία του Vantor Saga είναι κατεστραμμένα. Θα ξεκινήσει επιδιόρθωση για την "
      "αντιμετώπιση του προβλήματος. Αν το πρόβλημα παραμένει, επικοινωνήστε με την Υποστήριξη "
      "Παικτών.",
      "Τα δεδομένα είναι κατεστραμμένα.",
      "Το πρόγραμμα ενημέρωσης εντόπισε ότι το τοπικό σύστημα αρχείων κάνει διάκριση πεζών-"
      "κεφαλαίων. Το Vantor Saga πρέπει να εκτελείται σε σύστημα αρχείων χωρίς διάκριση "
      "πεζών-κεφαλαίων.",
      "Η λήψη ή η αποσυμπίεση όλων των απαραίτητων αρχείων ενημέρωσης απέτυχε μετά από αρκετές "
      "προσπάθειες. Βεβαιωθείτε ότι η σύνδεσή σας στο Internet είναι σταθερή και ότι υπάρχει "
      "αρκετός χώρος στον σκληρό δίσκο.",
      "Δεν ήταν δυνατή η ανάλυση της γραμμής εντολών. Ελέγξτε για μη έγκυρες παραμέτρους.",
      "Δεν ήταν δυνατή η σύνδεση με τον διακομιστή FTP.  Ελέγξτε ότι η σύνδεσή σας στο Internet "
      "είναι ενεργή και ότι το τείχος προστασίας δεν εμποδίζει την πρόσβαση.",
      "Δεν ήταν δυνατή η σύνδεση με τον διακομιστή HTTP.  Ελέγξτε ότι η σύνδεσή σας στο Internet "
      "είναι ενεργή και ότι το τείχος προστασίας δεν εμποδίζει την πρόσβαση.",
      "Η σύνδεση με τον διακομιστή HTTP χάθηκε.  Ελέγξτε ότι η σύνδεσή σας στο Internet είναι "
      "σταθερή και ότι οι συνδέσεις HTTP δεν εμποδίζονται από τείχος προστασίας.",
      "Ο έλεγχος για ενημερώσεις απέτυχε. Ελέγξτε ότι η σύνδεσή σας στο Internet είναι ενεργή "
      "και ότι το τείχος προστασίας δεν εμποδίζει την πρόσβαση.\n\nΑν εξακολουθείτε να βλέπετε "
      "αυτό το μήνυμα, οι ενημερώσεις ίσως δεν είναι προσωρινά διαθέσιμες. Δοκιμάστε ένα "
      "προσαρμοσμένο παιχνίδι για να βεβαιωθείτε ότι έχετε την πιο πρόσφατη έκδοση.",
      "Η διαδρομή εγκατάστασης του παιχνιδιού περιέχει χαρακτήρες εκτός των" KUPS_PATH_CHARACTERS
      "Αν αντιμετωπίσετε προβλήματα, μετακινήστε το παιχνίδι σε διαδρομή που περιέχει μόνο "
      "αυτούς τους χαρακτήρες.",
      "Η επιδιόρθωση απέτυχε",
      "Η αυτόματη ενημέρωση του προγράμματος ενημέρωσης απέτυχε επειδή ορισμένα αρχεία δεν "
      "είναι προσβάσιμα. Δείτε τα αρχεία καταγραφής για λεπτομέρειες ή εγκαταστήστε ξανά το "
      "πρόγραμμα ενημέρωσης για να λαμβάνετε τις πιο πρόσφατες διορθώσεις.",
      "Προειδοποίηση",
      "Εκτελείται ήδη άλλη παρουσία του προγράμματος εκκίνησης.  Θέλετε να την τερματίσετε;",
      "Σφάλμα KUPS", KUPS_SUPPORT_ADDRESS, "Κάντε κλικ εδώ για περισσότερες πληροφορίες.",
      "Έλεγχος για καταστροφή", "Ενημέρωση", "Επιδιόρθωση", "", "", ""}},
    {"KupsErrors_en_AU", {KUPS_EN_US_ROWS}},
    {"KupsErrors_en_GB", {KUPS_EN_US_ROWS}},
    {"KupsErrors_en_PH", {KUPS_EN_US_ROWS}},
    {"KupsErrors_en_PL", {KUPS_EN_US_ROWS}},
    {"KupsErrors_en_SG", {KUPS_EN_US_ROWS}},
    {"KupsErrors_en_US", {KUPS_EN_US_ROWS}},
    {"KupsErrors_es_AR", {KUPS_ES_LATAM_ROWS}},
    {"KupsErrors_es_ES",
     {"Se está ejecutando otra instancia del cliente de Vantor.  Ciérrala y vuelve a intentarlo.",
      "Ya en ejecución",
      "Se ha producido un error no especificado. Consulta los registros para obtener más "
      "información.",
      "No hemos podido encontrar un archivo obligatorio para ejecutar el actualizador de "
      "Melee.net. Este error puede producirse si el juego se ha instalado en un directorio cuyo "
      "nombre contiene caracteres no ingleses.  Te recomendamos que reinstales el juego en un "
      "directorio que solo contenga caracteres ingleses. Si sigues teniendo problemas, ponte en "
      "contacto con el Servicio de Atención al Jugador.",
      "Vantor Saga ha encontrado un problema. Reinstala Vantor Saga y vuelve a intentarlo.",
      "Error del cliente de Vantor",
      "Los archivos de Vantor Saga están dañados. Puede que sea necesario repararlos o "
      "reinstalar el juego. Si sigues teniendo problemas, ponte en contacto con el Servicio de "
      "Atención al Jugador para obtener más información.",
      "Los archivos de Vantor Saga están dañados. Se iniciará una reparación para solucionar el "
      "problema. Si el problema persiste, ponte en contacto con el Servicio de Atención al "
      "Jugador.",
      "Los datos están dañados.",
      "El actualizador ha detectado que el sistema de archivos local distingue entre mayúsculas "
      "y minúsculas. Vantor Saga debe ejecutarse en un sistema de archivos que no las distinga.",
      "No se han podido descargar o extraer todos los archivos de actualización necesarios tras "
      "varios intentos. Asegúrate de que tu conexión a Internet es estable y de que tienes "
      "suficiente espacio en el disco duro.",
      "No se ha podido analizar la línea de comandos. Comprueba si hay parámetros no válidos.",
      "No se ha podido conectar con el servidor FTP.  Comprueba que tu conexión a Internet está "
      "activada y que tu cortafuegos no bloquea el acceso.",
      "No se ha podido conectar con el servidor HTTP.  Comprueba que tu conexión a Internet está "
      "activada y que tu cortafuegos no bloquea el acceso.",
      "Se ha perdido la conexión con el servidor HTTP.  Comprueba que tu conexión a Internet es "
      "estable y que ningún cortafuegos bloquea las conexiones HTTP.",
      "No se han podido buscar actualizaciones. Comprueba que tu conexión a Internet está "
      "activada y que tu cortafuegos no bloquea el acceso.\n\nSi sigues viendo este mensaje, es "
      "posible que las actualizaciones no estén disponibles temporalmente. Juega una partida "
      "personalizada para asegurarte de que tienes la versión más reciente.",
      "La ruta de instalación del juego contiene caracteres que no están en" KUPS_PATH_CHARACTERS
      "Si tienes problemas, mueve el juego a una ruta que solo contenga estos caracteres.",
      "Error en la reparación",
      "La actualización automática del actualizador ha fallado porque no se ha podido acceder a "
      "algunos archivos. Consulta los archivos de registro para obtener más detalles o reinstala "
      "el actualizador para recibir las últimas correcciones.",
      "Advertencia",
      "Se está ejecutando otra instancia del iniciador.  ¿Quieres cerrarla?",
      "Error de KUPS", KUPS_SUPPORT_ADDRESS, "Haz clic aquí para obtener más información.",
      "Comprobando daños", "Actualizando", "Reparando", "", "", ""}},
    {"KupsErrors_es_MX", {KUPS_ES_LATAM_ROWS}},
    {"KupsErrors_fr_FR",
     {"Une autre instance du client Vantor est en cours d'exécution.  Fermez-la et réessayez.",
      "Déjà en cours d'exécution",
      "Une erreur non spécifiée s'est produite. Consultez les journaux pour en savoir plus.",
      "Impossible de trouver un fichier indispensable au fonctionnement du patcheur Melee.net. "
      "Cette erreur peut se produire si le jeu a été installé dans un répertoire dont le nom "
      "contient des caractères non anglais.  Nous vous recommandons de réinstaller le jeu dans "
      "un répertoire ne contenant que des caractères anglais. Si le problème persiste, "
      "contactez l'assistance aux joueurs.",
      "Vantor Saga a rencontré un problème. Réinstallez Vantor Saga et réessayez.",
      "Erreur du client Vantor",
      "Vos fichiers de Vantor Saga sont corrompus. Une réparation ou une réinstallation peut "
      "être nécessaire. Si le problème persiste, contactez l'assistance aux joueurs pour en "
      "savoir plus.",
      "Vos fichiers de Vantor Saga sont corrompus. Une réparation va être lancée pour résoudre "
      "le problème. Si le problème persiste, contactez l'assistance aux joueurs.",
      "Les données sont corrompues.",
      "Le patcheur a détecté que le système de fichiers local est sensible à la casse. Vantor "
      "Saga doit fonctionner sur un système de fichiers insensible à la casse.",
      "Impossible de télécharger ou d'extraire tous les fichiers de mise à jour requis après "
      "plusieurs tentatives. Vérifiez que votre connexion Internet est stable et que vous "
      "disposez de suffisamment d'espace disque.",
      "Impossible d'analyser la ligne de commande. Vérifiez qu'elle ne contient pas de "
      "paramètres non valides.",
      "Impossible de se connecter au serveur FTP.  Vérifiez que votre connexion Internet est "
      "activée et que votre pare-feu ne bloque pas l'accès.",
      "Impossible de se connecter au serveur HTTP.  Vérifiez que votre connexion Internet est "
      "activée et que votre pare-feu ne bloque pas l'accès.",
      "Connexion au serveur HTTP perdue.  Vérifiez que votre connexion Internet est stable et "
      "que les connexions HTTP ne sont pas bloquées par un pare-feu.",
      "Échec de la recherche de mises à jour. Vérifiez que votre connexion Internet est activée "
      "et que votre pare-feu ne bloque pas l'accès.\n\nSi ce message s'affiche toujours, les "
      "mises à jour sont peut-être temporairement indisponibles. Lancez une partie "
      "personnalisée pour vérifier que vous disposez de la dernière version.",
      "Le chemin d'installation de votre jeu contient des caractères hors de" KUPS_PATH_CHARACTERS
      "En cas de problème, déplacez le jeu vers un chemin ne contenant que ces caractères.",
      "Échec de la réparation",
      "La mise à jour automatique du patcheur a échoué, car certains fichiers sont "
      "inaccessibles. Consultez les fichiers journaux pour en savoir plus, ou réinstallez le "
      "patcheur pour recevoir les derniers correctifs.",
      "Avertissement",
      "Une autre instance du lanceur est en cours d'exécution.  Voulez-vous la fermer ?",
      "Erreur KUPS", KUPS_SUPPORT_ADDRESS, "Cliquez ici pour en savoir plus.",
      "Recherche de corruption", "Mise à jour", "Réparation", "", "", ""}},
    {"KupsErrors_hu_HU",
     {"A Vantor kliens egy másik példánya már fut.  Zárd be, és próbáld újra.",
      "Már fut",
      "Ismeretlen hiba történt. További információt a naplókban találsz.",
      "Nem található a Melee.net frissítő futtatásához szükséges egyik kötelező fájl. Ez a hiba "
      "akkor fordulhat elő, ha a játékot olyan mappába telepítették, amelynek nevében nem angol "
      "karakterek szerepelnek.  Javasoljuk, hogy telepítsd újra a játékot egy csak angol "
      "karaktereket tartalmazó mappába. Ha a probléma továbbra is fennáll, fordulj a "
      "játékostámogatáshoz.",
      "A Vantor Saga hibába ütközött. Telepítsd újra a Vantor Sagát, és próbáld újra.",
      "Vantor kliens hiba",
      "A Vantor Saga fájljai sérültek. Javításra vagy újratelepítésre lehet szükség. Ha a "
      "probléma továbbra is fennáll, további információért fordulj a játékostámogatáshoz.",
      "A Vantor Saga fájljai sérültek. A probléma megoldására javítás indul. Ha a probléma "
      "továbbra is fennáll, fordulj a játékostámogatáshoz.",
      "Az adatok sérültek.",
      "A frissítő azt észlelte, hogy a helyi fájlrendszer megkülönbözteti a kis- és "
      "nagybetűket. A Vantor Sagának olyan fájlrendszeren kell futnia, amely nem különbözteti "
      "meg őket.",
      "Több próbálkozás után sem sikerült letölteni vagy kicsomagolni az összes szükséges "
      "frissítőfájlt. Győződj meg róla, hogy az internetkapcsolatod stabil, és elegendő szabad "
      "hely van a merevlemezen.",
      "A parancssor nem értelmezhető. Ellenőrizd, hogy nincsenek-e érvénytelen paraméterek.",
      "Nem sikerült csatlakozni az FTP-kiszolgálóhoz.  Ellenőrizd, hogy az internetkapcsolat be "
      "van-e kapcsolva, és hogy a tűzfal nem blokkolja-e a hozzáférést.",
      "Nem sikerült csatlakozni a HTTP-kiszolgálóhoz.  Ellenőrizd, hogy az internetkapcsolat be "
      "van-e kapcsolva, és hogy a tűzfal nem blokkolja-e a hozzáférést.",
      "Megszakadt a kapcsolat a HTTP-kiszolgálóval.  Ellenőrizd, hogy az internetkapcsolat "
      "stabil-e, és hogy tűzfal nem blokkolja-e a HTTP-kapcsolatokat.",
      "Nem sikerült frissítéseket keresni. Ellenőrizd, hogy az internetkapcsolat be van-e "
      "kapcsolva, és hogy a tűzfal nem blokkolja-e a hozzáférést.\n\nHa továbbra is ezt az "
      "üzenetet látod, a frissítés átmenetileg nem érhető el. Indíts egy egyéni játékot, hogy "
      "megbizonyosodj róla, a legújabb verzióval rendelkezel.",
      "A játék telepítési útvonala olyan karaktereket tartalmaz, amelyek nem szerepelnek itt:"
      KUPS_PATH_CHARACTERS
      "Ha problémát tapasztalsz, helyezd át a játékot egy csak ezeket a karaktereket tartalmazó "
      "útvonalra.",
      "A javítás sikertelen",
      "A frissítő önfrissítése sikertelen, mert egyes fájlok nem érhetők el. A részletekért "
      "nézd meg a naplófájlokat, vagy telepítsd újra a frissítőt, hogy megkapd a legújabb "
      "hibajavításokat.",
      "Figyelmeztetés",
      "Az indító egy másik példánya már fut.  Szeretnéd leállítani?",
      "KUPS-hiba", KUPS_SUPPORT_ADDRESS, "Kattints ide további információért.",
      "Sérülések keresése", "Frissítés", "Javítás", "", "", ""}},
    {"KupsErrors_id_ID",
     {"Instans lain dari klien Vantor sedang berjalan.  Tutup instans tersebut dan coba lagi.",
      "Sudah Berjalan",
      "Terjadi kesalahan yang tidak diketahui. Periksa log untuk informasi lebih lanjut.",
      "Kami tidak dapat menemukan file wajib yang diperlukan untuk menjalankan patcher "
      "Melee.net. Kesalahan ini dapat terjadi jika game dipasang di direktori yang namanya "
      "mengandung karakter non-Inggris.  Kami menyarankan untuk memasang ulang game di "
      "direktori yang hanya berisi karakter bahasa Inggris. Jika masalah masih terjadi, "
      "hubungi Dukungan Pemain.",
      "Vantor Saga mengalami masalah. Pasang ulang Vantor Saga lalu coba lagi.",
      "Vantor Client Error",
      "File Vantor Saga Anda rusak. Mungkin diperlukan perbaikan atau pemasangan ulang. Jika "
      "masalah masih terjadi, hubungi Dukungan Pemain untuk informasi lebih lanjut.",
      "File Vantor Saga Anda rusak. Perbaikan akan dimulai untuk mengatasi masalah ini. Jika "
      "masalah masih terjadi, hubungi Dukungan Pemain.",
      "Data rusak.",
      "Patcher mendeteksi bahwa sistem file lokal membedakan huruf besar dan kecil. Vantor Saga "
      "harus berjalan di sistem file yang tidak membedakan huruf besar dan kecil.",
      "Gagal mengunduh atau mengekstrak semua file pembaruan yang diperlukan setelah beberapa "
      "kali percobaan. Pastikan koneksi Internet Anda stabil dan ruang hard disk Anda "
      "mencukupi.",
      "Tidak dapat mengurai baris perintah. Periksa apakah ada parameter yang tidak valid.",
      "Tidak dapat terhubung ke server FTP.  Pastikan koneksi Internet Anda aktif dan firewall "
      "Anda tidak memblokir akses.",
      "Tidak dapat terhubung ke server HTTP.  Pastikan koneksi Internet Anda aktif dan firewall "
      "Anda tidak memblokir akses.",
      "Koneksi ke server HTTP terputus.  Pastikan koneksi Internet Anda stabil dan koneksi HTTP "
      "tidak diblokir oleh firewall.",
      "Gagal memeriksa pembaruan. Pastikan koneksi Internet Anda aktif dan firewall Anda tidak "
      "memblokir akses.\n\nJika pesan ini masih muncul, pembaruan mungkin tidak tersedia untuk "
      "sementara. Coba game kustom untuk memastikan Anda memiliki versi terbaru.",
      "Jalur pemasangan game Anda mengandung karakter di luar" KUPS_PATH_CHARACTERS
      "Jika Anda mengalami masalah, pindahkan game ke jalur yang hanya berisi karakter ini.",
      "Perbaikan Gagal",
      "Pembaruan mandiri patcher gagal karena beberapa file tidak dapat diakses. Lihat file log "
      "untuk detailnya, atau pasang ulang patcher agar Anda menerima perbaikan bug terbaru.",
      "Peringatan",
      "Instans lain dari peluncur sedang berjalan.  Apakah Anda ingin menghentikannya?",
      "KUPS Error", KUPS_SUPPORT_ADDRESS, "Klik di sini untuk informasi lebih lanjut.",
      "Memeriksa kerusakan", "Memperbarui", "Memperbaiki", "", "", ""}},
    {"KupsErrors_it_IT",
     {"È in esecuzione un'altra istanza del client Vantor.  Chiudila e riprova.",
      "Già in esecuzione",
      "Si è verificato un errore non specificato. Controlla i registri per maggiori "
      "informazioni.",
      "Impossibile trovare un file obbligatorio per eseguire il patcher di Melee.net. Questo "
      "errore può verificarsi se il gioco è stato installato in una cartella il cui nome "
      "contiene caratteri non inglesi.  Ti consigliamo di reinstallare il gioco in una cartella "
      "che contenga solo caratteri inglesi. Se il problema persiste, contatta l'assistenza "
      "giocatori.",
      "Vantor Saga ha riscontrato un problema. Reinstalla Vantor Saga e riprova.",
      "Errore del client Vantor",
      "I file di Vantor Saga sono danneggiati. Potrebbe essere necessaria una riparazione o una "
      "reinstallazione. Se il problema persiste, contatta l'assistenza giocatori per maggiori "
      "informazioni.",
      "I file di Vantor Saga sono danneggiati. Verrà avviata una riparazione per risolvere il "
      "problema. Se il problema persiste, contatta l'assistenza giocatori.",
      "I dati sono danneggiati.",
      "Il patcher ha rilevato che il file system locale distingue tra maiuscole e minuscole. "
      "Vantor Saga deve essere eseguito su un file system che non le distingue.",
      "Impossibile scaricare o estrarre tutti i file di aggiornamento necessari dopo diversi "
      "tentativi. Assicurati di avere una connessione Internet stabile e spazio sufficiente sul "
      "disco rigido.",
      "Impossibile analizzare la riga di comando. Controlla che non ci siano parametri non "
      "validi.",
      "Impossibile connettersi al server FTP.  Controlla che la connessione Internet sia attiva "
      "e che il firewall non stia bloccando l'accesso.",
      "Impossibile connettersi al server HTTP.  Controlla che la connessione Internet sia attiva "
      "e che il firewall non stia bloccando l'accesso.",
      "Connessione al server HTTP persa.  Controlla che la connessione Internet sia stabile e "
      "che le connessioni HTTP non siano bloccate da un firewall.",
      "Impossibile verificare la presenza di aggiornamenti. Controlla che la connessione "
      "Internet sia attiva e che il firewall non stia bloccando l'accesso.\n\nSe continui a "
      "vedere questo messaggio, gli aggiornamenti potrebbero essere temporaneamente non "
      "disponibili. Prova una partita personalizzata per assicurarti di avere la versione più "
      "recente.",
      "Il percorso di installazione del gioco contiene caratteri non compresi in"
      KUPS_PATH_CHARACTERS
      "In caso di problemi, sposta il gioco in un percorso che contenga solo questi caratteri.",
      "Riparazione non riuscita",
      "L'aggiornamento automatico del patcher non è riuscito perché alcuni file non sono "
      "accessibili. Consulta i file di registro per i dettagli oppure reinstalla il patcher per "
      "ricevere le correzioni più recenti.",
      "Avviso",
      "È in esecuzione un'altra istanza del launcher.  Vuoi terminarla?",
      "Errore KUPS", KUPS_SUPPORT_ADDRESS, "Fai clic qui per maggiori informazioni.",
      "Controllo danni", "Aggiornamento", "Riparazione", "", "", ""}},
    {"KupsErrors_ja_JP",
     {"Vantor クライアントの別のインスタンスが実行中です。終了してから、もう一度お試しください。",
      "すでに実行中です",
      "不明なエラーが発生しました。詳しくはログを確認してください。",
      "Melee.net パッチャーの実行に必要なファイルが見つかりませんでした。このエラーは、"
      "英語以外の文字を含む名前のフォルダーにゲームがインストールされている場合に発生することが"
      "あります。英語の文字だけを含むフォルダーにゲームを再インストールすることをおすすめします。"
      "問題が解決しない場合は、プレイヤーサポートにお問い合わせください。",
      "Vantor Saga で問題が発生しました。Vantor Saga を再インストールしてから、もう一度お試しください。",
      "Vantor クライアントエラー",
      "Vantor Saga のファイルが破損しています。修復または再インストールが必要な場合があります。"
      "問題が解決しない場合は、プレイヤーサポートにお問い合わせください。",
      "Vantor Saga のファイルが破損しています。問題を解決するために修復を開始します。"
      "問題が続く場合は、プレイヤーサポートにお問い合わせください。",
      "データが破損しています。",
      "ローカルのファイルシステムが大文字と小文字を区別することをパッチャーが検出しました。"
      "Vantor Saga は大文字と小文字を区別しないファイルシステムで実行する必要があります。",
      "何度か試行しましたが、必要な更新ファイルをすべてダウンロードまたは展開できませんでした。"
      "インターネット接続が安定していること、ハードディスクの空き容量が十分であることを確認してください。",
      "コマンドラインを解析できませんでした。無効なパラメーターがないか確認してください。",
      "FTP サーバーに接続できませんでした。インターネット接続が有効になっていること、"
      "ファイアウォールがアクセスをブロックしていないことを確認してください。",
      "HTTP サーバーに接続できませんでした。インターネット接続が有効になっていること、"
      "ファイアウォールがアクセスをブロックしていないことを確認してください。",
      "HTTP サーバーとの接続が切断されました。インターネット接続が安定していること、"
      "HTTP 接続がファイアウォールでブロックされていないことを確認してください。",
      "更新の確認に失敗しました。インターネット接続が有効になっていること、"
      "ファイアウォールがアクセスをブロックしていないことを確認してください。\n\n"
      "このメッセージが引き続き表示される場合は、一時的にパッチを利用できない可能性があります。"
      "カスタムゲームをプレイして、最新バージョンであることを確認してください。",
      "ゲームのインストールパスに次以外の文字が含まれています:" KUPS_PATH_CHARACTERS
      "問題が発生する場合は、これらの文字だけを含むパスにゲームを移動してください。",
      "修復に失敗しました",
      "一部のファイルにアクセスできないため、パッチャーの自己更新に失敗しました。"
      "詳しくはログファイルを確認するか、最新の修正を受け取るためにパッチャーを再インストールしてください。",
      "警告",
      "ランチャーの別のインスタンスが実行中です。終了しますか?",
      "KUPS エラー", KUPS_SUPPORT_ADDRESS, "詳しくはこちらをクリックしてください。",
      "破損を確認中", "更新中", "修復中", "", "", ""}},
    {"KupsErrors_ko_KR",
     {"다른 Vantor 클라이언트 인스턴스가 실행 중입니다.  종료한 후 다시 시도하십시오.",
      "이미 실행 중",
      "알 수 없는 오류가 발생했습니다. 자세한 내용은 로그를 확인하십시오.",
      "Melee.net 패처를 실행하는 데 필요한 필수 파일을 찾을 수 없습니다. 이름에 영어가 아닌 "
      "문자가 포함된 폴더에 게임이 설치된 경우 이 오류가 발생할 수 있습니다.  영문자만 포함된 "
      "폴더에 게임을 다시 설치하는 것을 권장합니다. 문제가 계속되면 플레이어 지원팀에 "
      "문의하십시오.",
      "Vantor Saga에 문제가 발생했습니다. Vantor Saga를 다시 설치한 후 다시 시도하십시오.",
      "Vantor 클라이언트 오류",
      "Vantor Saga 파일이 손상되었습니다. 복구 또는 재설치가 필요할 수 있습니다. 문제가 계속되면 "
      "플레이어 지원팀에 문의하여 자세한 정보를 확인하십시오.",
      "Vantor Saga 파일이 손상되었습니다. 문제를 해결하기 위해 복구를 시작합니다. 문제가 계속되면 "
      "플레이어 지원팀에 문의하십시오.",
      "데이터가 손상되었습니다.",
      "패처가 로컬 파일 시스템이 대소문자를 구분하는 것을 감지했습니다. Vantor Saga는 대소문자를 "
      "구분하지 않는 파일 시스템에서 실행해야 합니다.",
      "여러 번 시도했지만 필요한 업데이트 파일을 모두 다운로드하거나 압축을 풀지 못했습니다. "
      "인터넷 연결이 안정적인지, 하드 디스크 공간이 충분한지 확인하십시오.",
      "명령줄을 해석할 수 없습니다. 잘못된 매개 변수가 있는지 확인하십시오.",
      "FTP 서버에 연결할 수 없습니다.  인터넷 연결이 활성화되어 있는지, 방화벽이 접근을 "
      "차단하고 있지 않은지 확인하십시오.",
      "HTTP 서버에 연결할 수 없습니다.  인터넷 연결이 활성화되어 있는지, 방화벽이 접근을 "
      "차단하고 있지 않은지 확인하십시오.",
      "HTTP 서버와의 연결이 끊어졌습니다.  인터넷 연결이 안정적인지, 방화벽이 HTTP 연결을 "
      "차단하고 있지 않은지 확인하십시오.",
      "업데이트를 확인하지 못했습니다. 인터넷 연결이 활성화되어 있는지, 방화벽이 접근을 "
      "차단하고 있지 않은지 확인하십시오.\n\n이 메시지가 계속 표시되면 일시적으로 패치를 사용할 "
      "수 없는 상태일 수 있습니다. 사용자 설정 게임을 실행하여 최신 버전인지 확인하십시오.",
      "게임 설치 경로에 다음 이외의 문자가 포함되어 있습니다." KUPS_PATH_CHARACTERS
      "문제가 발생하면 이 문자만 포함된 경로로 게임을 옮기십시오.",
      "복구 실패",
      "일부 파일에 접근할 수 없어 패처 자체 업데이트에 실패했습니다. 자세한 내용은 로그 파일을 "
      "확인하거나, 최신 버그 수정을 받을 수 있도록 패처를 다시 설치하십시오.",
      "경고",
      "다른 런처 인스턴스가 실행 중입니다.  종료하시겠습니까?",
      "KUPS 오류", KUPS_SUPPORT_ADDRESS_KO, "자세한 정보를 보려면 여기를 클릭하십시오.",
      "손상 확인 중", "업데이트 중", "복구 중", "", "", ""}},
    {"KupsErrors_ms_MY",
     {"Satu lagi kejadian klien Vantor sedang berjalan.  Sila tutupnya dan cuba lagi.",
      "Sudah Berjalan",
      "Ralat yang tidak dinyatakan telah berlaku. Sila semak log untuk maklumat lanjut.",
      "Kami tidak dapat mencari fail wajib yang diperlukan untuk menjalankan penampal "
      "Melee.net. Ralat ini mungkin berlaku jika permainan dipasang dalam direktori yang "
      "namanya mengandungi aksara bukan bahasa Inggeris.  Kami mengesyorkan anda memasang semula "
      "permainan dalam direktori yang hanya mengandungi aksara bahasa Inggeris. Jika masalah "
      "berterusan, sila hubungi Sokongan Pemain.",
      "Vantor Saga mengalami masalah. Sila pasang semula Vantor Saga dan cuba lagi.",
      "Ralat Klien Vantor",
      "Fail Vantor Saga anda rosak. Pembaikan atau pemasangan semula mungkin diperlukan. Sila "
      "hubungi Sokongan Pemain untuk maklumat lanjut jika masalah berterusan.",
      "Fail Vantor Saga anda rosak. Pembaikan akan dimulakan untuk menyelesaikan masalah ini. "
      "Jika masalah berterusan, sila hubungi Sokongan Pemain.",
      "Data rosak.",
      "Penampal mengesan bahawa sistem fail tempatan peka huruf besar kecil. Vantor Saga mesti "
      "dijalankan pada sistem fail yang tidak peka huruf besar kecil.",
      "Gagal memuat turun atau mengekstrak semua fail kemas kini yang diperlukan selepas "
      "beberapa percubaan. Sila pastikan sambungan Internet anda stabil dan ruang cakera keras "
      "anda mencukupi.",
      "Tidak dapat menghuraikan baris arahan. Sila semak sama ada terdapat parameter yang tidak "
      "sah.",
      "Tidak dapat menyambung ke pelayan FTP.  Sila pastikan sambungan Internet anda didayakan "
      "dan tembok api anda tidak menyekat akses.",
      "Tidak dapat menyambung ke pelayan HTTP.  Sila pastikan sambungan Internet anda didayakan "
      "dan tembok api anda tidak menyekat akses.",
      "Sambungan ke pelayan HTTP terputus.  Sila pastikan sambungan Internet anda stabil dan "
      "sambungan HTTP tidak disekat oleh tembok api.",
      "Gagal menyemak kemas kini. Sila pastikan sambungan Internet anda didayakan dan tembok api "
      "anda tidak menyekat akses.\n\nJika anda masih menerima mesej ini, penampalan mungkin "
      "tidak tersedia buat sementara waktu. Cuba permainan tersuai untuk memastikan anda "
      "mempunyai versi terkini.",
      "Laluan pemasangan permainan anda mengandungi aksara di luar" KUPS_PATH_CHARACTERS
      "Jika anda mengalami masalah, alihkan permainan ke laluan yang hanya mengandungi aksara "
      "ini.",
      "Pembaikan Gagal",
      "Kemas kini kendiri penampal gagal kerana sesetengah fail tidak dapat diakses. Sila lihat "
      "fail log untuk butiran, atau pasang semula penampal untuk memastikan anda menerima "
      "pembetulan pepijat terkini.",
      "Amaran",
      "Satu lagi kejadian pelancar sedang berjalan.  Adakah anda mahu menamatkannya?",
      "Ralat KUPS", KUPS_SUPPORT_ADDRESS, "Klik di sini untuk maklumat lanjut.",
      "Menyemak kerosakan", "Mengemas kini", "Membaiki", "", "", ""}},
    {"KupsErrors_pl_PL",
     {"Uruchomiona jest już inna instancja klienta Vantor.  Zamknij ją i spróbuj ponownie.",
      "Już uruchomiono",
      "Wystąpił nieokreślony błąd. Więcej informacji znajdziesz w dziennikach.",
      "Nie udało się znaleźć pliku wymaganego do uruchomienia aktualizatora Melee.net. Ten błąd "
      "może wystąpić, jeśli gra została zainstalowana w katalogu, którego nazwa zawiera znaki "
      "spoza alfabetu angielskiego.  Zalecamy ponowne zainstalowanie gry w katalogu "
      "zawierającym wyłącznie znaki alfabetu angielskiego. Jeśli problem nadal występuje, "
      "skontaktuj się z pomocą techniczną dla graczy.",
      "W grze Vantor Saga wystąpił problem. Zainstaluj ponownie Vantor Saga i spróbuj jeszcze "
      "raz.",
      "Błąd klienta Vantor",
      "Pliki gry Vantor Saga są uszkodzone. Może być konieczna naprawa lub ponowna instalacja. "
      "Jeśli problem nadal występuje, skontaktuj się z pomocą techniczną dla graczy, aby "
      "uzyskać więcej informacji.",
      "Pliki gry Vantor Saga są uszkodzone. Zostanie rozpoczęta naprawa, aby rozwiązać problem. "
      "Jeśli problem będzie się powtarzał, skontaktuj się z pomocą techniczną dla graczy.",
      "Dane są uszkodzone.",
      "Aktualizator wykrył, że lokalny system plików rozróżnia wielkość liter. Vantor Saga musi "
      "działać w systemie plików, który nie rozróżnia wielkości liter.",
      "Po kilku próbach nie udało się pobrać ani rozpakować wszystkich wymaganych plików "
      "aktualizacji. Upewnij się, że połączenie z internetem jest stabilne, a na dysku twardym "
      "jest wystarczająco dużo miejsca.",
      "Nie można przetworzyć wiersza poleceń. Sprawdź, czy nie zawiera nieprawidłowych "
      "parametrów.",
      "Nie można połączyć się z serwerem FTP.  Sprawdź, czy połączenie z internetem jest "
      "włączone i czy zapora nie blokuje dostępu.",
      "Nie można połączyć się z serwerem HTTP.  Sprawdź, czy połączenie z internetem jest "
      "włączone i czy zapora nie blokuje dostępu.",
      "Utracono połączenie z serwerem HTTP.  Sprawdź, czy połączenie z internetem jest stabilne "
      "i czy zapora nie blokuje połączeń HTTP.",
      "Nie udało się sprawdzić aktualizacji. Sprawdź, czy połączenie z internetem jest włączone "
      "i czy zapora nie blokuje dostępu.\n\nJeśli ten komunikat nadal się wyświetla, "
      "aktualizacje mogą być tymczasowo niedostępne. Rozegraj grę niestandardową, aby upewnić "
      "się, że masz najnowszą wersję.",
      "Ścieżka instalacji gry zawiera znaki spoza zestawu" KUPS_PATH_CHARACTERS
      "Jeśli wystąpią problemy, przenieś grę do ścieżki zawierającej tylko te znaki.",
      "Naprawa nie powiodła się",
      "Samoaktualizacja aktualizatora nie powiodła się, ponieważ niektóre pliki są "
      "niedostępne. Szczegóły znajdziesz w plikach dziennika. Możesz też ponownie zainstalować "
      "aktualizator, aby otrzymywać najnowsze poprawki.",
      "Ostrzeżenie",
      "Uruchomiona jest już inna instancja programu uruchamiającego.  Czy chcesz ją zakończyć?",
      "Błąd KUPS", KUPS_SUPPORT_ADDRESS, "Kliknij tutaj, aby uzyskać więcej informacji.",
      "Sprawdzanie uszkodzeń", "Aktualizowanie", "Naprawianie", "", "", ""}},
    {"KupsErrors_pt_BR",
     {"Outra instância do cliente Vantor está em execução.  Feche-a e tente novamente.",
      "Já em execução",
      "Ocorreu um erro não especificado. Verifique os registros para obter mais informações.",
      "Não foi possível localizar um arquivo obrigatório para executar o atualizador do "
      "Melee.net. Esse erro pode ocorrer se o jogo tiver sido instalado em um diretório com "
      "caracteres que não são do inglês no nome.  Recomendamos reinstalar o jogo em um "
      "diretório que contenha apenas caracteres do inglês. Se o problema persistir, entre em "
      "contato com o Suporte ao Jogador.",
      "Vantor Saga encontrou um problema. Reinstale Vantor Saga e tente novamente.",
      "Erro do cliente Vantor",
      "Seus arquivos de Vantor Saga estão corrompidos. Talvez seja necessário reparar ou "
      "reinstalar o jogo. Se o problema persistir, entre em contato com o Suporte ao Jogador "
      "para obter mais informações.",
      "Seus arquivos de Vantor Saga estão corrompidos. Um reparo será iniciado para resolver o "
      "problema. Se o problema persistir, entre em contato com o Suporte ao Jogador.",
      "Os dados estão corrompidos.",
      "O atualizador detectou que o sistema de arquivos local diferencia maiúsculas de "
      "minúsculas. Vantor Saga precisa ser executado em um sistema de arquivos que não faça essa "
      "diferenciação.",
      "Não foi possível baixar ou extrair todos os arquivos de atualização necessários após "
      "várias tentativas. Verifique se sua conexão com a Internet está estável e se há espaço "
      "suficiente no disco rígido.",
      "Não foi possível analisar a linha de comando. Verifique se há parâmetros inválidos.",
      "Não foi possível conectar ao servidor FTP.  Verifique se sua conexão com a Internet está "
      "ativada e se o firewall não está bloqueando o acesso.",
      "Não foi possível conectar ao servidor HTTP.  Verifique se sua conexão com a Internet está "
      "ativada e se o firewall não está bloqueando o acesso.",
      "A conexão com o servidor HTTP foi perdida.  Verifique se sua conexão com a Internet está "
      "estável e se as conexões HTTP não estão sendo bloqueadas por um firewall.",
      "Falha ao procurar atualizações. Verifique se sua conexão com a Internet está ativada e se "
      "o firewall não está bloqueando o acesso.\n\nSe esta mensagem continuar aparecendo, as "
      "atualizações podem estar temporariamente indisponíveis. Jogue uma partida personalizada "
      "para garantir que você tem a versão mais recente.",
      "O caminho de instalação do jogo contém caracteres fora de" KUPS_PATH_CHARACTERS
      "Se tiver problemas, mova o jogo para um caminho que contenha apenas esses caracteres.",
      "Falha no reparo",
      "A atualização automática do atualizador falhou porque alguns arquivos estão "
      "inacessíveis. Consulte os arquivos de registro para ver os detalhes ou reinstale o "
      "atualizador para receber as correções mais recentes.",
      "Aviso",
      "Outra instância do inicializador está em execução.  Deseja encerrá-la?",
      "Erro do KUPS", KUPS_SUPPORT_ADDRESS, "Clique aqui para obter mais informações.",
      "Verificando corrupção", "Atualizando", "Reparando", "", "", ""}},
    {"KupsErrors_ro_RO",
     {"O altă instanță a clientului Vantor rulează deja.  Închide-o și încearcă din nou.",
      "Rulează deja",
      "A apărut o eroare nespecificată. Consultă jurnalele pentru mai multe informații.",
      "Nu am putut găsi un fișier obligatoriu necesar pentru rularea actualizatorului "
      "Melee.net. Această eroare poate apărea dacă jocul a fost instalat într-un director al "
      "cărui nume conține caractere care nu sunt englezești.  Îți recomandăm să reinstalezi "
      "jocul într-un director care conține doar caractere englezești. Dacă problema persistă, "
      "contactează asistența pentru jucători.",
      "Vantor Saga a întâmpinat o problemă. Reinstalează Vantor Saga și încearcă din nou.",
      "Eroare client Vantor",
      "Fișierele Vantor Saga sunt deteriorate. Poate fi necesară o reparare sau o reinstalare. "
      "Dacă problema persistă, contactează asistența pentru jucători pentru mai multe "
      "informații.",
      "Fișierele Vantor Saga sunt deteriorate. Va începe o reparare pentru a rezolva problema. "
      "Dacă problema persistă, contactează asistența pentru jucători.",
      "Datele sunt deteriorate.",
      "Actualizatorul a detectat că sistemul local de fișiere face distincție între majuscule "
      "și minuscule. Vantor Saga trebuie să ruleze pe un sistem de fișiere care nu face această "
      "distincție.",
      "Nu s-au putut descărca sau extrage toate fișierele de actualizare necesare după mai "
      "multe încercări. Asigură-te că ai o conexiune la internet stabilă și suficient spațiu pe "
      "hard disk.",
      "Linia de comandă nu a putut fi analizată. Verifică dacă există parametri nevalizi.",
      "Nu s-a putut realiza conectarea la serverul FTP.  Verifică dacă ai conexiunea la internet "
      "activată și dacă firewallul nu blochează accesul.",
      "Nu s-a putut realiza conectarea la serverul HTTP.  Verifică dacă ai conexiunea la "
      "internet activată și dacă firewallul nu blochează accesul.",
      "Conexiunea la serverul HTTP s-a pierdut.  Verifică dacă ai o conexiune la internet "
      "stabilă și dacă un firewall nu blochează conexiunile HTTP.",
      "Căutarea actualizărilor a eșuat. Verifică dacă ai conexiunea la internet activată și "
      "dacă firewallul nu blochează accesul.\n\nDacă mesajul apare în continuare, actualizarea "
      "poate fi temporar indisponibilă. Încearcă un joc personalizat pentru a te asigura că ai "
      "cea mai recentă versiune.",
      "Calea de instalare a jocului conține caractere din afara setului" KUPS_PATH_CHARACTERS
      "Dacă întâmpini probleme, mută jocul într-o cale care conține doar aceste caractere.",
      "Repararea a eșuat",
      "Actualizarea automată a actualizatorului a eșuat deoarece unele fișiere nu sunt "
      "accesibile. Consultă fișierele jurnal pentru detalii sau reinstalează actualizatorul "
      "pentru a primi cele mai recente remedieri.",
      "Avertisment",
      "O altă instanță a lansatorului rulează deja.  Vrei să o închizi?",
      "Eroare KUPS", KUPS_SUPPORT_ADDRESS, "Fă clic aici pentru mai multe informații.",
      "Se caută deteriorări", "Se actualizează", "Se repară", "", "", ""}},
    {"KupsErrors_ru_RU",
     {"Уже запущен другой экземпляр клиента Vantor.  Закройте его и повторите попытку.",
      "Уже запущено",
      "Произошла неизвестная ошибка. Подробности см. в журналах.",
      "Не удалось найти обязательный файл, необходимый для запуска программы обновления "
      "Melee.net. Эта ошибка может возникнуть, если игра установлена в папку, в названии "
      "которой есть символы не из английского алфавита.  Рекомендуем переустановить игру в "
      "папку, название которой содержит только английские символы. Если проблема не исчезнет, "
      "обратитесь в службу поддержки игроков.",
      "В Vantor Saga возникла проблема. Переустановите Vantor Saga и повторите попытку.",
      "Ошибка клиента Vantor",
      "Файлы Vantor Saga повреждены. Может потребоваться восстановление или переустановка. Если "
      "проблема не исчезнет, обратитесь в службу поддержки игроков за подробностями.",
      "Файлы Vantor Saga повреждены. Будет запущено восстановление для устранения проблемы. "
      "Если проблема повторится, обратитесь в службу поддержки игроков.",
      "Данные повреждены.",
      "Программа обновления обнаружила, что локальная файловая система учитывает регистр "
      "символов. Vantor Saga должна работать в файловой системе без учета регистра.",
      "После нескольких попыток не удалось загрузить или распаковать все необходимые файлы "
      "обновления. Убедитесь, что подключение к Интернету стабильно, а на жестком диске "
      "достаточно места.",
      "Не удалось разобрать командную строку. Проверьте, нет ли недопустимых параметров.",
      "Не удалось подключиться к FTP-серверу.  Убедитесь, что подключение к Интернету включено, "
      "а брандмауэр не блокирует доступ.",
      "Не удалось подключиться к HTTP-серверу.  Убедитесь, что подключение к Интернету "
      "включено, а брандмауэр не блокирует доступ.",
      "Потеряно соединение с HTTP-сервером.  Убедитесь, что подключение к Интернету стабильно, "
      "а HTTP-соединения не блокируются брандмауэром.",
      "Не удалось проверить наличие обновлений. Убедитесь, что подключение к Интернету "
      "включено, а брандмауэр не блокирует доступ.\n\nЕсли это сообщение появляется снова, "
      "обновление может быть временно недоступно. Сыграйте пользовательскую игру, чтобы "
      "убедиться, что у вас последняя версия.",
      "Путь установки игры содержит символы не из набора" KUPS_PATH_CHARACTERS
      "Если возникнут проблемы, переместите игру в папку, путь к которой содержит только эти "
      "символы.",
      "Ошибка восстановления",
      "Не удалось выполнить самообновление программы обновления, так как некоторые файлы "
      "недоступны. Подробности см. в файлах журнала; также можно переустановить программу "
      "обновления, чтобы получать последние исправления.",
      "Предупреждение",
      "Уже запущен другой экземпляр программы запуска.  Завершить его?",
      "Ошибка KUPS", KUPS_SUPPORT_ADDRESS, "Нажмите здесь, чтобы узнать больше.",
      "Проверка на повреждения", "Обновление", "Восстановление", "", "", ""}},
    {"KupsErrors_th_TH",
     {"มีไคลเอนต์ Vantor อีกตัวหนึ่งทำงานอยู่  โปรดปิดแล้วลองอีกครั้ง",
      "กำลังทำงานอยู่แล้ว",
      "เกิดข้อผิดพลาดที่ไม่ทราบสาเหตุ โปรดตรวจสอบบันทึกเพื่อดูข้อมูลเพิ่มเติม",
      "ไม่พบไฟล์ที่จำเป็นสำหรับการเรียกใช้ตัวแพตช์ Melee.net ข้อผิดพลาดนี้อาจเกิดขึ้นหากติดตั้งเกมไว้ในโฟลเดอร์"
      "ที่มีชื่อเป็นอักขระที่ไม่ใช่ภาษาอังกฤษ  เราแนะนำให้ติดตั้งเกมใหม่ในโฟลเดอร์ที่มีเฉพาะอักขระภาษาอังกฤษ "
      "หากยังพบปัญหา โปรดติดต่อฝ่ายสนับสนุนผู้เล่น",
      "Vantor Saga พบปัญหา โปรดติดตั้ง Vantor Saga ใหม่แล้วลองอีกครั้ง",
      "Vantor Client Error",
      "ไฟล์ Vantor Saga ของคุณเสียหาย อาจต้องซ่อมแซมหรือติดตั้งใหม่ หากยังพบปัญหา "
      "โปรดติดต่อฝ่ายสนับสนุนผู้เล่นเพื่อขอข้อมูลเพิ่มเติม",
      "ไฟล์ Vantor Saga ของคุณเสียหาย ระบบจะเริ่มการซ่อมแซมเพื่อแก้ไขปัญหา หากยังพบปัญหานี้ "
      "โปรดติดต่อฝ่ายสนับสนุนผู้เล่น",
      "ข้อมูลเสียหาย",
      "ตัวแพตช์ตรวจพบว่าระบบไฟล์ในเครื่องแยกแยะตัวพิมพ์เล็กและใหญ่ Vantor Saga "
      "ต้องทำงานบนระบบไฟล์ที่ไม่แยกแยะตัวพิมพ์เล็กและใหญ่",
      "ไม่สามารถดาวน์โหลดหรือแตกไฟล์อัปเดตที่จำเป็นทั้งหมดได้หลังจากลองหลายครั้ง "
      "โปรดตรวจสอบว่าการเชื่อมต่ออินเทอร์เน็ตของคุณเสถียรและมีพื้นที่ฮาร์ดดิสก์เพียงพอ",
      "ไม่สามารถแยกวิเคราะห์บรรทัดคำสั่งได้ โปรดตรวจสอบพารามิเตอร์ที่ไม่ถูกต้อง",
      "ไม่สามารถเชื่อมต่อกับเซิร์ฟเวอร์ FTP ได้  โปรดตรวจสอบว่าเปิดการเชื่อมต่ออินเทอร์เน็ตอยู่ "
      "และไฟร์วอลล์ไม่ได้บล็อกการเข้าถึง",
      "ไม่สามารถเชื่อมต่อกับเซิร์ฟเวอร์ HTTP ได้  โปรดตรวจสอบว่าเปิดการเชื่อมต่ออินเทอร์เน็ตอยู่ "
      "และไฟร์วอลล์ไม่ได้บล็อกการเข้าถึง",
      "การเชื่อมต่อกับเซิร์ฟเวอร์ HTTP ขาดหาย  โปรดตรวจสอบว่าการเชื่อมต่ออินเทอร์เน็ตเสถียร "
      "และไฟร์วอลล์ไม่ได้บล็อกการเชื่อมต่อ HTTP",
      "ตรวจหาอัปเดตไม่สำเร็จ โปรดตรวจสอบว่าเปิดการเชื่อมต่ออินเทอร์เน็ตอยู่และไฟร์วอลล์ไม่ได้บล็อกการเข้าถึง"
      "\n\nหากยังเห็นข้อความนี้ การแพตช์อาจไม่พร้อมใช้งานชั่วคราว ลองเล่นเกมแบบกำหนดเอง"
      "เพื่อให้แน่ใจว่าคุณมีเวอร์ชันล่าสุด",
      "เส้นทางติดตั้งเกมของคุณมีอักขระที่ไม่อยู่ใน" KUPS_PATH_CHARACTERS
      "หากพบปัญหา โปรดย้ายเกมไปยังเส้นทางที่มีเฉพาะอักขระเหล่านี้",
      "การซ่อมแซมล้มเหลว",
      "การอัปเดตตัวเองของตัวแพตช์ล้มเหลวเนื่องจากไม่สามารถเข้าถึงไฟล์บางไฟล์ได้ "
      "โปรดดูรายละเอียดในไฟล์บันทึก หรือติดตั้งตัวแพตช์ใหม่เพื่อให้ได้รับการแก้ไขข้อบกพร่องล่าสุด",
      "คำเตือน",
      "มีตัวเปิดเกมอีกตัวหนึ่งทำงานอยู่  คุณต้องการปิดหรือไม่",
      "KUPS Error", KUPS_SUPPORT_ADDRESS, "คลิกที่นี่เพื่อดูข้อมูลเพิ่มเติม",
      "กำลังตรวจหาความเสียหาย", "กำลังอัปเดต", "กำลังซ่อมแซม", "", "", ""}},
    {"KupsErrors_tr_TR",
     {"Vantor istemcisinin başka bir örneği çalışıyor.  Lütfen onu kapatıp tekrar deneyin.",
      "Zaten Çalışıyor",
      "Belirtilmemiş bir hata oluştu. Daha fazla bilgi için lütfen günlüklere bakın.",
      "Melee.net yama aracını çalıştırmak için gereken zorunlu bir dosya bulunamadı. Bu hata, "
      "oyun adında İngilizce olmayan karakterler bulunan bir dizine yüklendiyse oluşabilir.  "
      "Oyunu yalnızca İngilizce karakterler içeren bir dizine yeniden yüklemenizi öneririz. "
      "Sorun devam ederse lütfen Oyuncu Desteği ile iletişime geçin.",
      "Vantor Saga bir sorunla karşılaştı. Lütfen Vantor Saga'yı yeniden yükleyip tekrar "
      "deneyin.",
      "Vantor İstemci Hatası",
      "Vantor Saga dosyalarınız bozuk. Onarım veya yeniden yükleme gerekebilir. Sorun devam "
      "ederse daha fazla bilgi için lütfen Oyuncu Desteği ile iletişime geçin.",
      "Vantor Saga dosyalarınız bozuk. Sorunu gidermek için bir onarım başlatılacak. Bu sorunu "
      "yaşamaya devam ederseniz lütfen Oyuncu Desteği ile iletişime geçin.",
      "Veriler bozuk.",
      "Yama aracı, yerel dosya sisteminin büyük/küçük harfe duyarlı olduğunu algıladı. Vantor "
      "Saga, büyük/küçük harfe duyarlı olmayan bir dosya sisteminde çalışmalıdır.",
      "Birkaç denemeden sonra gerekli güncelleme dosyalarının tümü indirilemedi veya "
      "çıkarılamadı. Lütfen İnternet bağlantınızın kararlı olduğundan ve sabit diskinizde "
      "yeterli alan bulunduğundan emin olun.",
      "Komut satırı ayrıştırılamadı. Lütfen geçersiz parametre olup olmadığını kontrol edin.",
      "FTP sunucusuna bağlanılamadı.  Lütfen İnternet bağlantınızın etkin olduğunu ve "
      "güvenlik duvarınızın erişimi engellemediğini kontrol edin.",
      "HTTP sunucusuna bağlanılamadı.  Lütfen İnternet bağlantınızın etkin olduğunu ve "
      "güvenlik duvarınızın erişimi engellemediğini kontrol edin.",
      "HTTP sunucusuyla bağlantı kesildi.  Lütfen İnternet bağlantınızın kararlı olduğunu ve "
      "HTTP bağlantılarının bir güvenlik duvarı tarafından engellenmediğini kontrol edin.",
      "Güncellemeler denetlenemedi. Lütfen İnternet bağlantınızın etkin olduğunu ve güvenlik "
      "duvarınızın erişimi engellemediğini kontrol edin.\n\nBu mesajı almaya devam ederseniz "
      "yama geçici olarak kullanılamıyor olabilir. En son sürüme sahip olduğunuzdan emin olmak "
      "için özel bir oyun deneyin.",
      "Oyun yükleme yolunuz şu karakterlerin dışında karakterler içeriyor:" KUPS_PATH_CHARACTERS
      "Sorun yaşarsanız oyunu yalnızca bu karakterleri içeren bir yola taşıyın.",
      "Onarım Başarısız",
      "Bazı dosyalara erişilemediği için yama aracının kendi kendini güncellemesi başarısız "
      "oldu. Ayrıntılar için günlük dosyalarına bakın veya en son hata düzeltmelerini "
      "almak için yama aracını yeniden yükleyin.",
      "Uyarı",
      "Başlatıcının başka bir örneği çalışıyor.  Sonlandırmak istiyor musunuz?",
      "KUPS Hatası", KUPS_SUPPORT_ADDRESS, "Daha fazla bilgi için buraya tıklayın.",
      "Bozulma denetleniyor", "Güncelleniyor", "Onarılıyor", "", "", ""}},
    {"KupsErrors_vn_VN",
     {"Một phiên bản khác của ứng dụng Vantor đang chạy.  Vui lòng đóng nó và thử lại.",
      "Đang chạy",
      "Đã xảy ra lỗi không xác định. Vui lòng kiểm tra nhật ký để biết thêm thông tin.",
      "Không tìm thấy một tệp bắt buộc để chạy trình cập nhật Melee.net. Lỗi này có thể xảy ra "
      "nếu trò chơi được cài đặt vào thư mục có tên chứa ký tự không phải tiếng Anh.  Chúng tôi "
      "khuyên bạn nên cài đặt lại trò chơi vào thư mục chỉ chứa ký tự tiếng Anh. Nếu vẫn gặp "
      "sự cố, vui lòng liên hệ Bộ phận Hỗ trợ Người chơi.",
      "Vantor Saga đã gặp sự cố. Vui lòng cài đặt lại Vantor Saga và thử lại.",
      "Lỗi ứng dụng Vantor",
      "Các tệp Vantor Saga của bạn bị hỏng. Có thể cần sửa chữa hoặc cài đặt lại. Nếu vẫn gặp "
      "sự cố, vui lòng liên hệ Bộ phận Hỗ trợ Người chơi để biết thêm thông tin.",
      "Các tệp Vantor Saga của bạn bị hỏng. Quá trình sửa chữa sẽ được bắt đầu để khắc phục sự "
      "cố. Nếu tiếp tục gặp sự cố này, vui lòng liên hệ Bộ phận Hỗ trợ Người chơi.",
      "Dữ liệu bị hỏng.",
      "Trình cập nhật phát hiện hệ thống tệp cục bộ phân biệt chữ hoa chữ thường. Vantor Saga "
      "phải chạy trên hệ thống tệp không phân biệt chữ hoa chữ thường.",
      "Không thể tải xuống hoặc giải nén tất cả các tệp cập nhật cần thiết sau nhiều lần thử. "
      "Vui lòng đảm bảo kết nối Internet ổn định và ổ cứng còn đủ dung lượng.",
      "Không thể phân tích dòng lệnh. Vui lòng kiểm tra các tham số không hợp lệ.",
      "Không thể kết nối với máy chủ FTP.  Vui lòng kiểm tra kết nối Internet đã được bật và "
      "tường lửa không chặn truy cập.",
      "Không thể kết nối với máy chủ HTTP.  Vui lòng kiểm tra kết nối Internet đã được bật và "
      "tường lửa không chặn truy cập.",
      "Mất kết nối với máy chủ HTTP.  Vui lòng kiểm tra kết nối Internet ổn định và các kết "
      "nối HTTP không bị tường lửa chặn.",
      "Không thể kiểm tra bản cập nhật. Vui lòng kiểm tra kết nối Internet đã được bật và "
      "tường lửa không chặn truy cập.\n\nNếu vẫn nhận được thông báo này, việc cập nhật có thể "
      "tạm thời không khả dụng. Hãy thử một trận tùy chỉnh để chắc chắn bạn có phiên bản mới "
      "nhất.",
      "Đường dẫn cài đặt trò chơi có ký tự không thuộc" KUPS_PATH_CHARACTERS
      "Nếu gặp sự cố, hãy chuyển trò chơi sang đường dẫn chỉ chứa các ký tự này.",
      "Sửa chữa thất bại",
      "Trình cập nhật tự cập nhật thất bại do không thể truy cập một số tệp. Vui lòng xem các "
      "tệp nhật ký để biết chi tiết, hoặc cài đặt lại trình cập nhật để nhận các bản sửa lỗi "
      "mới nhất.",
      "Cảnh báo",
      "Một phiên bản khác của trình khởi chạy đang chạy.  Bạn có muốn dừng nó không?",
      "Lỗi KUPS", KUPS_SUPPORT_ADDRESS, "Nhấp vào đây để biết thêm thông tin.",
      "Đang kiểm tra hư hỏng", "Đang cập nhật", "Đang sửa chữa", "", "", ""}},
    {"KupsErrors_zh_CN", {KUPS_ZH_CN_ROWS}},
    {"KupsErrors_zh_MY", {KUPS_ZH_CN_ROWS}},
    {"KupsErrors_zh_TW",
     {"另一個 Vantor 用戶端執行個體正在執行。請將其關閉後再試一次。",
      "已在執行",
      "發生未指定的錯誤。請查看記錄檔以取得更多資訊。",
      "找不到執行 Melee.net 更新程式所需的必要檔案。如果遊戲安裝在名稱含有非英文字元的目錄中，"
      "可能會發生此錯誤。建議將遊戲重新安裝到僅含英文字元的目錄。如果問題仍然存在，"
      "請聯絡玩家支援。",
      "Vantor Saga 發生問題。請重新安裝 Vantor Saga 後再試一次。",
      "Vantor 用戶端錯誤",
      "您的 Vantor Saga 檔案已損毀。可能需要修復或重新安裝。如果問題仍然存在，"
      "請聯絡玩家支援以取得更多資訊。",
      "您的 Vantor Saga 檔案已損毀。將開始修復以解決此問題。如果問題持續發生，請聯絡玩家支援。",
      "資料已損毀。",
      "更新程式偵測到本機檔案系統區分大小寫。Vantor Saga 必須在不區分大小寫的檔案系統上執行。",
      "經過多次嘗試後，仍無法下載或解壓縮所有必要的更新檔案。請確認網路連線穩定，且硬碟空間充足。",
      "無法剖析命令列。請檢查是否有無效的參數。",
      "無法連線到 FTP 伺服器。請確認網路連線已啟用，且防火牆未封鎖存取。",
      "無法連線到 HTTP 伺服器。請確認網路連線已啟用，且防火牆未封鎖存取。",
      "與 HTTP 伺服器的連線中斷。請確認網路連線穩定，且 HTTP 連線未被防火牆封鎖。",
      "檢查更新失敗。請確認網路連線已啟用，且防火牆未封鎖存取。\n\n"
      "如果仍然看到此訊息，更新可能暫時無法使用。請進行一場自訂遊戲以確認您擁有最新版本。",
      "您的遊戲安裝路徑含有下列範圍以外的字元：" KUPS_PATH_CHARACTERS
      "如果遇到問題，請將遊戲移至僅含這些字元的路徑。",
      "修復失敗",
      "由於部分檔案無法存取，更新程式自我更新失敗。請查看記錄檔以取得詳細資料，"
      "或重新安裝更新程式以確保獲得最新的錯誤修正。",
      "警告",
      "另一個啟動器執行個體正在執行。是否要將其終止？",
      "KUPS 錯誤", KUPS_SUPPORT_ADDRESS, "按一下這裡以取得更多資訊。",
      "正在檢查損毀", "正在更新", "正在修復", "", "", ""}},
};

}  // namespace Kest::KUPS

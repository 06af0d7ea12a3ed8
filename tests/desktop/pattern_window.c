// A fullscreen window showing one PNG at its natural size, from the top
// left corner: a known picture on the desktop for tests to find with the
// matcher. Prints "shown" on stdout once the window has been drawn.
//
//   korvane-pattern-window IMAGE.png
#include <gtk/gtk.h>
#include <stdio.h>

static gboolean announce(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)cr;
  gboolean* done = data;
  if (!*done) {
    *done = TRUE;
    puts("shown");
    fflush(stdout);
  }
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE.png\n", argv[0]);
    return 2;
  }
  GError* err = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &err);
  if (!pixbuf) {
    fprintf(stderr, "%s: %s\n", argv[1], err ? err->message : "cannot be read");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Muster");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  gtk_widget_set_halign(image, GTK_ALIGN_START);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(window), image);
  static gboolean drawn = FALSE;
  g_signal_connect_after(image, "draw", G_CALLBACK(announce), &drawn);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(pixbuf);
  return 0;
}

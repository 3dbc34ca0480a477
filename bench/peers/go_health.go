// The comparison peer for the health figure: Go's net/http serving the same health reply.
//   go-health [-port N]   (default 18765)
package main

import (
	"flag"
	"log"
	"net/http"
)

func main() {
	port := flag.String("port", "18765", "TCP port on 127.0.0.1")
	flag.Parse()
	http.HandleFunc("/api/health", func(w http.ResponseWriter, r *http.Request) {
		h := w.Header()
		h.Set("Access-Control-Allow-Origin", "*")
		h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
		h.Set("Access-Control-Allow-Headers", "Content-Type")
		h.Set("Content-Type", "application/json")
		w.Write([]byte("{\"status\":\"ok\",\"version\":\"1.0.0\"}\n"))
	})
	log.Fatal(http.ListenAndServe("127.0.0.1:"+*port, nil))
}

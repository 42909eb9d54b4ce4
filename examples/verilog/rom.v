// 1024 words of 20 bits, loaded from Romfile.HEX in the folder the
// simulation (or synthesis) runs in: one word a line, five hex digits.
// The read is clocked, as block memories read.
module rom (
    input  wire        clk,
    input  wire [9:0]  addr,
    output reg  [19:0] data
);
    reg [19:0] mem [0:1023];

    initial $readmemh("Romfile.HEX", mem, 0, 1023);

    always @(posedge clk)
        data <= mem[addr];
endmodule
